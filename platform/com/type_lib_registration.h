// Registration of type libraries in the instance's registry store, in the
// Windows layout:
//   HKCR\TypeLib\{LIBID}\<major>.<minor>          (default) = helpstring or name
//   HKCR\TypeLib\{LIBID}\<major>.<minor>\FLAGS     (default) = library flags
//   HKCR\TypeLib\{LIBID}\<major>.<minor>\HELPDIR   (default) = help directory
//   HKCR\TypeLib\{LIBID}\<major>.<minor>\<lcid>\win64 (default) = file path
//   HKCR\Interface\{IID} (default) = name, with ProxyStubClsid32 and TypeLib
//   (default = {LIBID}, Version = "<major>.<minor>") for every dual,
//   [oleautomation] and dispatch interface of the library.
// Version numbers and the lcid are written in hexadecimal as on Windows.
//
// Threads: any thread; the registry store does the locking.
// Difference from Windows: only the win64 entry is written (there is one
// build); QueryPathOfRegTypeLib also accepts a win32 entry that other
// registration scripts may have written.
#pragma once

#include <string>

#include "platform/com/type_lib.h"

HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid, BSTR* lpbstrPathName);
HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);

namespace zyl::platform {

// "a.b" in hexadecimal, each part at most FFFF: the version text of the
// TypeLib keys. False when the text is not of that form.
bool ParseTypeLibVersion(const std::u16string& text, unsigned* major, unsigned* minor);

}  // namespace zyl::platform
