// CODISink and the discovery functions the client process imports from the
// discovery library: a sink for the discovery agent's events (the COM
// singleton derives from it and overrides onComputerStartup), the query of
// one property of a computer, and the security mode held in a computer
// record.
//
// The discovery library is reached through a process-wide provider
// (SetOdiDiscovery). Until one is set, as on a computer without a discovery
// agent, advise answers REGDB_E_CLASSNOTREG and queries fail with it: the
// callers then treat a peer's mode as not available. The provider calls the
// sink's operations on its own threads.
//
// Threads: any. The provider pointer is read atomically; it must outlive
// every sink advised to it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/types.h"

// A computer record as the discovery hands it to onComputerStartup; only
// odi_getComputerSecMode reads it.
struct ODIComputerRecord {
  uint32_t security_mode = 0;
};

class CODISink;

// What the discovery library offers the client process.
class IOdiDiscovery {
 public:
  // S_OK, or S_FALSE (and no change) when the sink is advised already.
  virtual HRESULT Advise(CODISink* sink, const WCHAR* sink_name, const WCHAR* filter) = 0;
  virtual HRESULT Unadvise(CODISink* sink) = 0;
  virtual HRESULT GetComputerInfo(const WCHAR* caller, const WCHAR* computer,
                                  const WCHAR* property, std::u16string* text) = 0;

 protected:
  ~IOdiDiscovery() = default;
};

void SetOdiDiscovery(IOdiDiscovery* discovery);

class CODISink {
 public:
  CODISink() = default;
  CODISink(const CODISink&) = delete;
  CODISink& operator=(const CODISink&) = delete;

  virtual void onCreateObject(const WCHAR* /*type*/, const WCHAR* /*name*/) {}
  virtual void onUpdateObject(const WCHAR* /*type*/, const WCHAR* /*name*/) {}
  virtual void onRemoveObject(const WCHAR* /*type*/, const WCHAR* /*name*/) {}
  virtual void onComputerStartup(const ODIComputerRecord* /*record*/,
                                 const WCHAR* /*computer_name*/) {}
  virtual void onComputerShutdown(const WCHAR* /*computer_name*/) {}
  virtual void onComputerDisconnected(const WCHAR* /*computer_name*/) {}
  virtual void onComputerReconnected(const WCHAR* /*computer_name*/) {}
  virtual void onDiscoveryEvent(uint32_t /*event*/, const WCHAR* /*text*/) {}
  virtual void onNetAdapterCable(const WCHAR* /*adapter*/, bool /*connected*/) {}

  // 1 (S_FALSE) and no change when connected already.
  HRESULT advise(const WCHAR* sink_name, const WCHAR* filter);
  HRESULT unadvise();

 protected:
  // Unadvises.
  virtual ~CODISink();

 private:
  IOdiDiscovery* advised_to_ = nullptr;
};

// One property of a computer as text ("SecMode": decimal, Level in the low
// and CompatMode in the high 16 bits). A failure is a negative HRESULT.
HRESULT odi_getComputerInfo(const WCHAR* caller, const WCHAR* computer, const WCHAR* property,
                            std::u16string* text);
// The security mode of a computer record; 0 for no record.
uint32_t odi_getComputerSecMode(const ODIComputerRecord* record);
