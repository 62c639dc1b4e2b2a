// CLocalDescription: the agent's description of the local computer, the
// document "<UBXComputer>" that the local record of the computer map holds
// and that the agent sends with its joins, replies and state telegrams.
//
// The static part (Computer, Domain, State, UBX and eight management-class
// elements) is built once, with slow management queries, and cached until
// forget(); Event, IP, IPMask and SecMode are set anew for every request.
// The address and mask come from the chosen adapter (read under the adapter
// choice's lock, which is released before the description lock is taken),
// else from the settings LocalIP and LocalMask.
//
// Owner: the agent (one per process). Threads: any; the description lock
// guards the cached document and may be taken inside the agent lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/base/types.h"

namespace zyl::agent {

class CIP;

inline constexpr const WCHAR* kUbxReleaseKey = u"SOFTWARE\\Halvorn\\Shared Tools\\Ostlin UBX";

class CLocalDescription {
 public:
  // `adapter` may be null (no adapter chosen). `secMode` is empty while no
  // agent object exists: the description then has no UBX and no SecMode.
  CLocalDescription(CIP* adapter, std::function<DWORD()> secMode);

  // The description with `event` as its Event text. E_POINTER for a
  // missing argument.
  HRESULT getLocalXML(const WCHAR* event, BSTR* out);
  // The static part is built again, queries included, at the next request.
  void forget();
  // The workgroup or domain of the workstation, cached once read.
  std::u16string getLocalDomain();

  // How often the static part was built (for the agent's statistics).
  int staticBuilds() const { return m_staticBuilds; }

 private:
  CIP* m_adapter;
  std::function<DWORD()> m_secMode;
  std::mutex m_lock;
  std::u16string m_document;
  bool m_staticBuilt = false;
  int m_staticBuilds = 0;
  std::u16string m_domain;
};

}  // namespace zyl::agent
