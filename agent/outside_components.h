// The components the agent reaches only at run time, by file name: the
// shell extension ("Dunwick"), whose registration follows the installation
// of discovery, and the firewall library ("Gilmoor"), called once at
// registration. Neither is part of every installation: a missing library or
// export is traced and skipped.
#pragma once

#include "platform/base/types.h"

namespace zyl::agent {

inline constexpr const WCHAR* kShellExtensionClassKey = u"CLSID\\{59B0F512-BD54-46F7-A872-039788A3A5AD}";

// Registers the shell extension when discovery is installed and it is not
// registered, unregisters it in the opposite case. E_FAIL when the library
// does not load, TYPE_E_DLLFUNCTIONNOTFOUND for a missing export, else the
// export's result (S_OK when nothing was to do).
HRESULT SyncShellExtensionRegistration();

// With "ZylFireWallAdmin" nonzero: the firewall library's
// EnableZylForXPFireWall, when all five of its functions are there. The
// setting is reported to the event log either way.
void EnableFirewallAccess();

}  // namespace zyl::agent
