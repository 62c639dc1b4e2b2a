// libFuzzer target: one pipe message of any bytes through the monitor's
// dispatch, with record operations that read and write every byte they are
// handed (so that a record shorter than its layout shows up as an overflow).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "monitor/vigrem/monitor_dispatch.h"

namespace {

// Being volatile, it keeps the compiler from dropping the reads in Touch as unused.
volatile uint8_t g_sink;

// Reads all size bytes, so under a memory sanitizer a buffer shorter than its layout is reported
// here.
void Touch(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint8_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  g_sink = sum;
}

// Has no length limit on purpose: a name handed over without its terminator makes the scan run
// past the record, where a sanitizer catches it.
size_t TextLength(const WCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

class TouchingRequests : public vigrem::CMonitorRequests {
 public:
  HRESULT registerApp(const vigrem::CApplication& record, const vigrem::PipePeer&) override {
    Touch(&record, sizeof(record));
    return static_cast<HRESULT>(TextLength(record.m_wszName));
  }
  HRESULT unregisterApp(const WCHAR* name, const vigrem::PipePeer&) override {
    return static_cast<HRESULT>(TextLength(name));
  }
  HRESULT setAppStatus(const WCHAR* name, DWORD status, const vigrem::PipePeer&) override {
    return static_cast<HRESULT>(TextLength(name) + status);
  }
  HRESULT getAppStatus(const WCHAR* name) override { return static_cast<HRESULT>(TextLength(name)); }
  HRESULT startLifeBeat(uint8_t* host, bool, const vigrem::PipePeer&) override {
    Touch(host, vigrem::kPingHostSize);
    // Writes up to the last byte of the layout, so a buffer that is readable but too short for the
    // result is found too. The first 16 bytes stay as they came.
    std::memset(host + 16, 0xAB, vigrem::kPingHostSize - 16);
    return 0;
  }
  HRESULT stopLifeBeat(uint8_t* host, const vigrem::PipePeer&) override {
    Touch(host, vigrem::kPingHostSize);
    return 0;
  }
  HRESULT getMacStatus(uint8_t* adapter) override {
    Touch(adapter, vigrem::kAdapterSize);
    std::memset(adapter + 16, 0xCD, vigrem::kAdapterSize - 16);
    return 0;
  }
  HRESULT getAdapterCount() override { return 2; }
  HRESULT getNthAdapter(uint8_t* adapter) override {
    Touch(adapter, vigrem::kAdapterSize);
    return 0;
  }
  HRESULT updateShmAdapterList() override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16383) return 0;  // the pipe reads at most this much per message
  TouchingRequests requests;
  uint8_t reply[vigrem::kMaxReplySize];
  HRESULT result = 0;
  // An empty input is passed as a null pointer with length 0, which exercises that case as well.
  const DWORD length = vigrem::DispatchMonitorTelegram(requests, size != 0 ? data : nullptr,
                                                       static_cast<DWORD>(size), vigrem::PipePeer{1, 0},
                                                       reply, &result);
  Touch(reply, length);
  // A reply is either a bare 4-byte result or a whole adapter record. The trap turns any other
  // length into a crash that the fuzzer records.
  if (length != 4 && length != vigrem::kAdapterSize) __builtin_trap();
  return 0;
}
