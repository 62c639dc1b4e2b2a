// The table of management classes that this computer answers, and the WQL
// forms it understands. It stands in for the management service: classes
// are built from the system's description files (platform/net
// system_root.h), so a test can answer them from a prepared tree.
//
// Namespace "CIMV2": Win32_NetworkAdapter (one row per link but loopback;
// DeviceID and NetConnectionID are the link's name; methods Disable and
// Enable take the link down and up), Win32_ComputerSystem,
// Win32_ComputerSystemProduct, Win32_BaseBoard, Win32_BIOS (from the DMI
// files) and Win32_OperatingSystem (os-release and the root file system's
// birth time). Namespace "WMI": MSNdis_EthernetCurrentAddress and
// MSNdis_MediaConnectStatus, one row per link with a hardware address
// (bond ports carry their master's address; connected = carrier).
//
// WQL: SELECT * or a list of properties, FROM one class, an optional WHERE
// of comparisons (=, !=, <>) of a property with a quoted text, a number,
// TRUE, FALSE or NULL joined by AND. Texts compare without regard to case; a
// null property matches no comparison. Anything else is WBEM_E_INVALID_QUERY;
// an unknown namespace WBEM_E_INVALID_NAMESPACE. Stateless; any thread.
#pragma once

#include <vector>

#include "discovery/common/wbem_objects.h"

namespace zyl::discovery {

bool IsKnownNamespace(const WCHAR* name_space);
// The answer's objects (the caller owns one reference of each).
HRESULT RunWqlQuery(const WCHAR* name_space, const WCHAR* wql, std::vector<IWbemClassObject*>* rows);
// Runs `method` of the object that `object_path` names
// ("Win32_NetworkAdapter.DeviceID=\"eth0\"", optionally after
// "\\COMPUTER\root\cimv2:"). The output parameters hold ReturnValue (VT_I4,
// the Win32 error of the change, 0 on success). Only links that exist can be
// named; while the system root is replaced, nothing is changed
// (WBEM_E_NOT_SUPPORTED).
HRESULT RunWbemMethod(const WCHAR* name_space, const WCHAR* object_path, const WCHAR* method,
                      IWbemClassObject** out_parameters);

}  // namespace zyl::discovery
