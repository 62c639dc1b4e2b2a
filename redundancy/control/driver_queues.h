// The work queues of the redundancy driver: its negotiate, transition and
// partner-update threads and the fault worker, each taking its messages in
// the order they were posted.
//
// CDriverThreads runs each queue on a thread of its own; tests put a queue
// of their own in its place and run the messages by hand. Messages are owned
// items: a negotiate message carries its telegram values, a worker message
// its work.
#pragma once

#include <functional>
#include <memory>

#include "platform/base/types.h"
#include "platform/kernel/message_queue.h"

namespace zyl::redundancy {

enum class DriverQueue { kNegotiate, kTransition, kPartnerUpdate, kFaultWorker };
constexpr int kDriverQueueCount = 4;

// Thread messages of the driver.
constexpr UINT WM_BROADCAST_STATE = 0x8001;
constexpr UINT WM_CONNECT_2_PARTNER_SERVER = 0x8003;
constexpr UINT WM_CHECK_AS = 0x8006;
constexpr UINT WM_NEGOTIATE = 0x801F;
constexpr UINT WM_RETARDER = 0x8020;
constexpr UINT WM_TRANSITION = 0x8021;
constexpr UINT WM_AS_TRIGGER = 0x8022;
constexpr UINT WM_UPDATE_PARTNER = 0x8023;
constexpr UINT WM_CHECK_PARTNER = 0x8024;
constexpr UINT WM_DIAG_STATE_CHANGED = 0x802A;
// The fault worker's one message: run `work`.
constexpr UINT WM_DRIVER_WORK = 0x8030;

// The values of a received value, state or AS telegram.
struct NegotiatePayload {
  double values[2] = {0, 0};
  DWORD words[2] = {0, 0};
};

struct DriverMessage {
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  std::shared_ptr<const NegotiatePayload> payload;
  std::function<void()> work;
};

class IDriverQueues {
 public:
  virtual ~IDriverQueues() = default;
  // False when the message could not be queued (the queue has stopped).
  virtual bool Post(DriverQueue queue, DriverMessage message) = 0;
};

// One thread per queue; `handler` runs each message on its queue's thread.
// The destructor stops the threads after the messages already queued.
class CDriverThreads : public IDriverQueues {
 public:
  using Handler = std::function<void(DriverQueue, DriverMessage&)>;
  explicit CDriverThreads(Handler handler);
  ~CDriverThreads() override;
  bool Post(DriverQueue queue, DriverMessage message) override;
  // Stops and joins every thread; later posts fail.
  void Stop();

 private:
  struct Worker;
  std::unique_ptr<Worker> workers_[kDriverQueueCount];
};

}  // namespace zyl::redundancy
