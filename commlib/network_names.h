// What the file-name classes ask about networks, shares and the debugger
// output, in one place.
//
// Drive names of this system are folders of the machine instance, so no
// drive is a network drive and no name needs a universal-name lookup. The
// shares of this computer are the entries of the instance's share table
// (registry HKLM "SYSTEM\CurrentControlSet\Services\LanmanServer\Shares": one
// REG_MULTI_SZ value per share, named as the share, holding "Path=<folder>"
// among its lines); only this computer's shares can be resolved. Debugger
// output goes to the process's standard error as UTF-8.
//
// Internal to the library; stateless; any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"

namespace zyl::venlow {

inline constexpr const WCHAR* kShareTableKey =
    u"SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";

struct ShareInfo {
  std::u16string name;
  std::u16string path;
};

// True for a drive part ("X:") that names a network drive: never, here.
bool IsNetworkDrive(const WCHAR* drive);

// This computer's NetBIOS name; empty when it cannot be read.
std::u16string ComputerName();

// The shares of this computer. False when the table exists but cannot be
// read; a missing table is an empty list.
bool EnumerateShares(std::vector<ShareInfo>* shares);

// The local folder of `share` on `host`; empty when the host is not this
// computer or the share does not exist.
std::u16string ShareFolder(const WCHAR* share, const WCHAR* host);

// Writes `text` to the debugger output.
void DebugOutput(const WCHAR* text);

}  // namespace zyl::venlow
