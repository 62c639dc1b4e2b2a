// CServerSendThread: the one send thread of a process, shared by every
// server data channel of every service: it packs and writes the
// applications' messages to clients and the answers to client calls, in
// queue order.
//
// Counted by the channels: the first channel starts it, the last one stops
// it (a later channel starts a new one). Its state (queue, events) belongs
// to a shared record that the thread holds as well, so a stop called on the
// send thread itself (the thread dropped the last reference of the last
// channel) detaches the thread instead of waiting for itself: the thread
// drains its queue and ends on its own.
//
// A peer that stops taking messages holds the thread at most for the write
// bound of one message (CServDataRPC::WriteMessage); the channel is then
// marked stuck and later messages to it fail at once until a write to it
// succeeds again, so one stuck peer does not stop the others.
//
// A message finds the thread idle and nothing queued ahead most of the
// time: Queue then writes it on the calling thread, when the channel takes
// the whole telegram without a wait; otherwise it queues it.
//
// Threads: Start and Stop from the channels' constructors and destructors
// (under the start lock); Queue from any thread.
#pragma once

#include <cstdint>

#include "central/access/rpc_server/server_channel_message.h"
#include "platform/base/types.h"

class CServDataRPC;

class CServerSendThread {
 public:
  static void Start();
  // Waits for the thread's end, not only for its last message: its code is
  // that of the library, which may be unloaded once the last channel goes.
  static void Stop();
  // Waits up to `timeout` ms for the end of a thread that Stop, called on
  // that thread itself, left to end alone. True when no such thread runs
  // (or it is the calling thread).
  static bool WaitLeftThreadEnded(DWORD timeout);
  // Writes or queues (channel, message); the caller has added the reference
  // that the pair holds. E_FAIL when the thread is not running (nothing queued, the
  // reference is the caller's to drop).
  //
  // With `borrowed`, the request's Data is the caller's, valid only during
  // the call: a message written at once is packed straight from it, one
  // that is queued gets its own copy first (E_OUTOFMEMORY when there is no
  // memory for it). Either way the request no longer points at the
  // caller's bytes when Queue returns S_OK; on a failure it still does,
  // and the caller takes them out before freeing the message.
  static HRESULT Queue(CServDataRPC* channel, ChannelMessage* message, bool borrowed = false);
  static bool Running();
  static bool OnSendThread();
};
