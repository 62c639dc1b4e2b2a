// Ketterly's process-wide state: the client lock and the server lock (one
// held by every export of its family), the initialisation counts, the two
// change events, and the helpers every part of the library uses. Made when
// the first export is called (so a process that sets its instance root after
// loading the library still works on its own computer's tables); gone when
// the library is unloaded. Lock order: an export's family lock, then a table's mutex.
#pragma once

#include <string>

#include "common/critical_section.h"
#include "common/ipc/shm_table_base.h"
#include "platform/base/types.h"

namespace zyl::ketterly {

class CShmKetterlyCServerMap;
class CShmKetterlySClientMap;
class CCallbackSubscriber;

inline constexpr WCHAR kClientChangedEvent[] = u"Global\\KETTERLY_CLIENTINFOCHANGED_EVENT";
inline constexpr WCHAR kServerChangedEvent[] = u"Global\\KETTERLY_SERVERINFOCHANGED_EVENT";
inline constexpr WCHAR kOdiType[] = u"KetterlyODIType";
inline constexpr WCHAR kInfoPipe[] = u"Zyl_KetterlyS_X";
inline constexpr WCHAR kRedundancyControlGuid[] = u"{2C004D2D-91DD-4A05-AE95-6AE69202445B}";
inline constexpr WCHAR kPhysicalConnectionGuid[] = u"{F7529914-2A57-4C7A-9B18-614BE73C9276}";
inline constexpr WCHAR kInfoDialogKey[] =
    u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\InfoDialog";

// "%u" of a discovery object's state text (the uses that take a server as
// active host): leading blanks, then digits; 0 when none.
uint32_t ParseStateCount(const WCHAR* text);

struct Library {
  Library();
  ~Library();
  CCriticalSection clientLock;
  CCriticalSection serverLock;
  LONG clientInitCount = 0;
  LONG serverInitCount = 0;
  HANDLE clientChangedEvent = nullptr;
  HANDLE serverChangedEvent = nullptr;
};

Library& Lib();
CShmKetterlyCServerMap& ServerMap();
CShmKetterlySClientMap& ClientMap();
CCallbackSubscriber& Subscriber();

// How the tables create their "Global\" mappings.
MappingCreator TableMappingCreator();
// The local computer name (at most 15 characters).
std::u16string LocalComputerName();
// "ShowReferences" under the info dialog key: 1 nonzero, 0 zero or unreadable.
int ReadShowReferences();
// GUID in registry form.
std::u16string GuidText(const GUID& guid);
bool GuidFromText(const WCHAR* text, GUID* guid);

}  // namespace zyl::ketterly
