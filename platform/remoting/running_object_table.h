// The running-object table of the machine instance, item and pointer
// monikers, bind contexts and display-name parsing.
//
// GetRunningObjectTable gives the process's table object. Register writes
// an entry file <RuntimeDir()>/com/rot-<hash> (created exclusively, mode
// 0660 in the 0770 directory) holding the owner's pid and start time, the
// moniker's display name normalised for case-insensitive matching, and the
// object's marshal data (CoMarshalInterface MSHCTX_LOCAL,
// MSHLFLAGS_TABLESTRONG, so any process of the instance may unmarshal it
// any number of times). Revoke removes the entry and releases the data.
// GetObject/IsRunning look first at this process's registrations, then at
// the entry file; an entry whose owner is gone (pid and start time no
// longer match a living process) is deleted and counts as absent; an entry
// that does not hold together (size, format, lengths) is refused
// (MK_E_UNAVAILABLE and a trace line; a new registration of the name
// replaces it) and never crashes the reader.
//
// Item monikers compare their display names (delimiter + item) without
// regard to ASCII case. MkParseDisplayName and CoGetObject understand the
// display names "!item" (an item moniker with delimiter "!").
//
// Ownership: the table is one object per process that lives as long as the
// process (AddRef and Release count nothing); each registration holds a
// reference to its object until Revoke. Monikers and bind contexts are
// reference counted; GetDisplayName's string is CoTaskMemAlloc'ed.
//
// Threads: every function and object may be used from any thread; one mutex
// guards the process's registrations.
//
// Differences from Windows: a second registration of a moniker another
// registration holds answers MK_S_MONIKERALREADYREGISTERED with a cookie
// of its own, but only the first is visible to other processes (the second
// is visible in its own process). ROTFLAGS_ALLOWANYCLIENT changes nothing:
// the directory's permissions decide who reaches the table.
// NoteChangeTime/GetTimeOfLastChange keep times for this process's
// registrations only. EnumRunning lists this process's registrations and
// the entries of other living processes (deleting those of dead owners on
// the way) as item monikers of the display names as registered ("!" and
// the item for names that begin with "!", else the whole name as the
// item); a moniker of another kind is listed as such an item moniker of its
// display name. Monikers other than
// item and pointer monikers, composites and IPersistStream persistence
// (Load/Save answer E_NOTIMPL) are not provided.
#pragma once

#include "platform/base/types.h"
#include "platform/base/unknown.h"
#include "platform/com/object_interfaces.h"

inline constexpr CLSID CLSID_ItemMoniker{
    0x00000304, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr CLSID CLSID_PointerMoniker{
    0x00000306, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

HRESULT GetRunningObjectTable(DWORD reserved, IRunningObjectTable** pprot);
HRESULT CreateItemMoniker(LPCOLESTR lpszDelim, LPCOLESTR lpszItem, IMoniker** ppmk);
HRESULT CreatePointerMoniker(IUnknown* punk, IMoniker** ppmk);
HRESULT CreateBindCtx(DWORD reserved, IBindCtx** ppbc);
HRESULT MkParseDisplayName(IBindCtx* pbc, LPCOLESTR szUserName, ULONG* pchEaten, IMoniker** ppmk);
HRESULT CoGetObject(LPCWSTR pszName, BIND_OPTS* pBindOptions, REFIID riid, void** ppv);
