// CReceiveChainHarness: one connection of an engine in the listening role,
// its receive chain run on the calling thread from bytes in memory instead
// of a socket. Each receive takes the next cut of the stream (or what the
// receive has room for), into the package buffer or, while a direct receive
// is active, straight into the message storage and header slots, as the
// socket would fill them. What the chain delivers and whether it cut the
// connection off are recorded.
//
// A secured harness holds the pre-shared key of a fixed pass phrase and
// plays the listening or the connecting side: its connections start in the
// certificate mode and take the handshake packages of both secured modes.
// What a connection sends (handshake answers) goes nowhere. Its nonce of the
// pre-shared-key agreement is fixed (kNonce), so that a recorded stream can
// carry the confirmation and sealed packages of the session keys.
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
    // Receives that went straight into a message's storage (not compared:
    // how a stream is cut decides it, not what it delivers).
    size_t direct_receives = 0;
    bool operator==(const Result& other) const {
      return delivered == other.delivered && disconnected == other.disconnected;
    }
  };

  enum class Side { kPlain, kKeyListening, kKeyConnecting };
  explicit CReceiveChainHarness(Side side = Side::kPlain);
  // The engine never started, so its shutdown frees nothing: the harness
  // frees the connections and package buffers it made.
  ~CReceiveChainHarness() override;
  // The session keys of the fixed pass phrase (null when the cryptography
  // library is missing).
  static std::shared_ptr<const zyl::tcp::PskSessionKeys> FixedKeys(zyl::tcp::CBCryptApi& api);
  // Every byte of the harness's own nonce.
  static constexpr BYTE kNonceByte = 0x6E;

  // A fuzz input split into its cuts and its stream: byte 0 holds the number
  // of cuts n (low four bits), the next 2n bytes the cut sizes (little-
  // endian, 0 meaning 65536), the rest the stream. False when too short.
  struct Input {
    std::vector<DWORD> cuts;
    const BYTE* stream = nullptr;
    size_t size = 0;
  };
  static bool SplitInput(const uint8_t* data, size_t size, Input* input);

  // Feeds `stream` through a new connection's receive chain; receive i takes
  // at most cuts[i] bytes (the last cut repeats; no cuts: as much as fits).
  Result Run(const BYTE* stream, size_t size, const std::vector<DWORD>& cuts);

 private:
  int IssueReceive(SOCKET s, ClientContext* context, CIOCPBuffer* buffer, DWORD* bytes) override;
  bool DrawNonce(BYTE* out, DWORD length) override;
  HRESULT NotifyReceivedData(const BYTE* data, DWORD length, DWORD connection_id) override;
  void NotifyDisconnectedClient(ClientContext* context) override;

  const BYTE* stream_ = nullptr;
  size_t size_ = 0;
  size_t at_ = 0;
  const std::vector<DWORD>* cuts_ = nullptr;
  size_t receives_ = 0;
  Result result_;
};
