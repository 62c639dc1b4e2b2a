// A transport provider for the tests of the central communication client: it
// exports the PAL_ client functions and hands every sent block to a peer
// function of the test (in place of a server computer); the test answers by
// Loopback_Deliver and ends connections by Loopback_Rundown, both delivered
// on the provider's own callback thread in order, as a real provider does.
//
// The test links the library and the client loads it by path through its
// registry settings: both see the same state. Threads: any.
#pragma once

#include <cstdint>

#include "transport/pal_provider.h"

extern "C" {

// Called inside PAL_Send with a copy of the block (valid during the call).
using LoopbackPeer = void (*)(void* context, ULONG64 connection, const uint8_t* block,
                              uint32_t length);

struct LoopbackStats {
  uint32_t connects;          // successful PAL_Connect calls
  uint32_t connect_attempts;  // all PAL_Connect calls
  uint32_t disconnects;
  uint32_t sends;
  ULONG64 last_connection;
  HRESULT last_callback_result;  // what the client's callback answered last
  uint32_t callbacks;
  char16_t last_server[64];
  char16_t last_endpoint[64];
};

void Loopback_Reset();
void Loopback_SetPeer(LoopbackPeer peer, void* context);
// Result of the next PAL_Connect calls (S_OK: connect).
void Loopback_SetConnectResult(HRESULT result);
// Result of the next PAL_Send calls (S_OK: hand to the peer). A failure
// other than the provider's argument refusals frees the block, as the
// provider contract says.
void Loopback_SetSendResult(HRESULT result);
// While held, PAL_Connect waits (at most 20 s) until released, as a connect
// to an unreachable computer does.
void Loopback_HoldConnects(bool hold);
// The next successful PAL_Connect reports PAL_RUNDOWN for its new
// connection before it returns, as a provider does whose connection the
// server closed at once.
void Loopback_EndNextConnect();
// True while a PAL_Connect call waits in the hold.
bool Loopback_ConnectWaiting();
// Delivers a block (copied) to the client of `connection` as PAL_DATA.
void Loopback_Deliver(ULONG64 connection, const uint8_t* block, uint32_t length);
// Sends PAL_RUNDOWN for `connection`; the connection is gone afterwards.
void Loopback_Rundown(ULONG64 connection);
// Delivers an event with another handle than a live one (a stale callback).
void Loopback_DeliverAs(ULONG64 connection, ULONG64 claimed, const uint8_t* block, uint32_t length);
// Waits (bounded) until the callback thread has delivered everything queued.
bool Loopback_Drain(uint32_t timeout_ms);
LoopbackStats Loopback_GetStats();
}
