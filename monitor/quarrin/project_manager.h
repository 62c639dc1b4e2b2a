// The product's project manager (a local COM server of the product, outside
// this system), as far as the project objects' menu uses it: activating and
// deactivating a project by its DSN.
//
// Threads: any thread in a COM apartment.
#pragma once

#include "platform/base/types.h"

namespace quarrin {

// {803F60A5-2F4B-11D1-8DE0-00A0247305D1}
inline constexpr CLSID CLSID_ProjectManager{
    0x803F60A5, 0x2F4B, 0x11D1, {0x8D, 0xE0, 0x00, 0xA0, 0x24, 0x73, 0x05, 0xD1}};
// {803F60A4-2F4B-11D1-8DE0-00A0247305D1}: Activate(BSTR DSN) is entry 18 of
// its function table, Deactivate(BSTR DSN) entry 19.
inline constexpr IID IID_ProjectActivation{
    0x803F60A4, 0x2F4B, 0x11D1, {0x8D, 0xE0, 0x00, 0xA0, 0x24, 0x73, 0x05, 0xD1}};
inline constexpr int kActivateEntry = 18;
inline constexpr int kDeactivateEntry = 19;

// Activate when `action` is "Activate" (any case), else Deactivate; the
// project manager's result, or the failure to create it.
HRESULT SetProjectActive(const WCHAR* dsn, const WCHAR* action);

}  // namespace quarrin
