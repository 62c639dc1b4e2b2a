// The COM classes of the program Tandrel: their registration (classes,
// ProgIDs, AppID, type library) and the class objects of the local server.
//
// Registered: TandrelContainer, RedundancyConnect, TandrelParse and
// ASConnectionWatch, all as classes of the program's service (no
// LocalServer32: activation starts the service) under the
// AppID {47838A7F-41EA-11D0-B59B-0020AFBE27D7} and the type library
// TANDRELLib. Offered now: RedundancyConnect (IRedundancyConnect and
// ITandrelHelper, app_connect.h), TandrelContainer and TandrelParse
// (tandrel_container.h); the AS connection watch is offered as it is built.
//
// Every object and every LockServer(TRUE) holds one lock on the module's
// COM module; the module starts redundancy on the first lock, and a class
// object refuses to make an object when redundancy did not start in time.
//
// Threads: registration from the main thread; the class objects are called
// on COM threads.
#pragma once

#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/types.h"

namespace zyl::redundancy {

class CServiceModule;

// {47838A7F-41EA-11D0-B59B-0020AFBE27D7}
inline constexpr GUID kTandrelAppId = {
    0x47838A7F, 0x41EA, 0x11D0, {0xB5, 0x9B, 0x00, 0x20, 0xAF, 0xBE, 0x27, 0xD7}};
// An AppID of a component outside this system that gets "RunAs" when present.
inline constexpr const char16_t* kForeignAppIdKey = u"AppID\\{678E39CE-BF82-4158-BCE7-E5B8EB240DAC}";

HRESULT RegisterTandrelAppId();
HRESULT UnregisterTandrelAppId();
// The four classes and the type library.
HRESULT RegisterTandrelClasses(const std::u16string& program);
HRESULT UnregisterTandrelClasses();

// Registers the class objects (suspended; resumed by the caller).
HRESULT RegisterTandrelClassObjects(CServiceModule* module, std::vector<DWORD>* cookies);
void RevokeTandrelClassObjects(std::vector<DWORD>* cookies);

}  // namespace zyl::redundancy
