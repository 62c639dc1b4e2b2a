// CPingLibrary: the ping library of the computer ("Plonder"), bound at run
// time by file name. The agent calls four of its exports: an echo to a
// host, an adapter's connect status, and the host watch (register and
// unregister). A missing library or export makes each call a failed one:
// the host does not answer, the status is unknown, no watch is registered.
//
// Threads: load and release from one thread (the program's start and end);
// the calls from any thread in between.
#pragma once

#include "platform/base/types.h"
#include "platform/module/library_binding.h"

namespace zyl::agent {

class CPingLibrary {
 public:
  using HostCallback = HRESULT (*)(void* registration, ULONG64 context, ULONG64 value,
                                   const WCHAR* address, DWORD reachable);

  CPingLibrary() = default;
  ~CPingLibrary() { release(); }
  CPingLibrary(const CPingLibrary&) = delete;
  CPingLibrary& operator=(const CPingLibrary&) = delete;

  // True when the library is held (loaded now or before).
  bool load();
  void release();
  bool loaded() const { return m_binding.bound(); }

  // Not negative: the host answered. E_NOTIMPL without the export.
  HRESULT PingByIPEx(DWORD address, DWORD reserved1, DWORD pause_ms, DWORD reserved2);
  HRESULT GetAdapterConnectStatus(const WCHAR* mac, DWORD* status);
  HRESULT RegisterHostCallback(const WCHAR* hosts, HostCallback callback, ULONG64 context,
                               void** handle);
  HRESULT UnregisterHostCallback(void* handle);

 private:
  zyl::platform::LibraryBinding m_binding;
  HRESULT (*m_pingByIPEx)(DWORD, DWORD, DWORD, DWORD) = nullptr;
  HRESULT (*m_getAdapterConnectStatus)(const WCHAR*, DWORD*) = nullptr;
  HRESULT (*m_registerHostCallback)(const WCHAR*, HostCallback, ULONG64, void**) = nullptr;
  HRESULT (*m_unregisterHostCallback)(void*) = nullptr;
};

}  // namespace zyl::agent
