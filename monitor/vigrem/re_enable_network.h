// ReEnableNetwork: at the monitor's start, enables again the network adapters
// that HKLM "Software\Halvorn\ZYL" value "DisabledNICs" lists (device ids
// separated by ";", empty pieces skipped) through the management method
// Win32_NetworkAdapter.Enable. Ids whose adapter could not be enabled stay in
// the value (each followed by ";"); when none stays, the value is deleted.
//
// Only ids that name an existing network interface of this computer are
// acted on: anything else (an unknown name, quotes or backslashes that would
// change the object path) is traced and kept as it was.
//
// Called once from the service thread.
#pragma once

namespace vigrem {

void ReEnableNetwork();

}  // namespace vigrem
