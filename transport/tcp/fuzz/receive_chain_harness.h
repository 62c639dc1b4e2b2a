// CReceiveChainHarness: one connection of an engine in the listening role,
// its receive chain run on the calling thread from bytes in memory instead
// of a socket. Each receive takes the next cut of the stream (or what the
// receive has room for), into the package buffer or, while a direct receive
// is active, straight into the message storage and header slots, as the
// socket would fill them. What the chain delivers and whether it cut the
// connection off are recorded.
//
// Ownership: one object per process (the engine's settings thread lives as
// long as it); Run may be called any number of times, each with a fresh
// connection. Threads: Run on one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/tcp/iocp_base.h"

class CReceiveChainHarness : public CIOCPBase {
 public:
  struct Result {
    std::vector<std::vector<BYTE>> delivered;  // messages, in order
    bool disconnected = false;
    bool operator==(const Result& other) const {
      return delivered == other.delivered && disconnected == other.disconnected;
    }
  };

  CReceiveChainHarness();

  // Feeds `stream` through a new connection's receive chain; receive i takes
  // at most cuts[i] bytes (the last cut repeats; no cuts: as much as fits).
  Result Run(const BYTE* stream, size_t size, const std::vector<DWORD>& cuts);

 private:
  int IssueReceive(SOCKET s, ClientContext* context, CIOCPBuffer* buffer, DWORD* bytes) override;
  HRESULT NotifyReceivedData(const BYTE* data, DWORD length, DWORD connection_id) override;
  void NotifyDisconnectedClient(ClientContext* context) override;

  const BYTE* stream_ = nullptr;
  size_t size_ = 0;
  size_t at_ = 0;
  const std::vector<DWORD>* cuts_ = nullptr;
  size_t receives_ = 0;
  Result result_;
};
