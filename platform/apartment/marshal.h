// Marshalling interface pointers between the apartments of this process.
//
// CoMarshalInterface writes an object reference of this run time's own
// format into a stream: a magic number and version, the marshal flags, the
// process id, the home apartment, the object's id, an entry of the process's
// marshal table, the interface id and a check value keyed with a secret of
// the process. CoUnmarshalInterface reads it back and checks every field:
// data that is short, foreign, of another process or altered gives
// RPC_E_INVALID_OBJREF (STG_E_READFAULT when the stream ends early); an
// entry already used up, released, or whose object was disconnected gives
// CO_E_OBJNOTCONNECTED. Nothing in the stream is trusted as a pointer.
//
// Table entries: MSHLFLAGS_NORMAL data can be unmarshalled once (which uses
// up the entry) or released once with CoReleaseMarshalData; TABLESTRONG
// data keeps the object alive and can be unmarshalled any number of times
// until CoReleaseMarshalData; TABLEWEAK data likewise.
//
// Unmarshalling in the object's own apartment gives the object itself;
// anywhere else, a proxy (proxy_manager.h).
//
// Threads: any thread in an apartment; the marshal table has one mutex.
//
// Differences from Windows: only MSHCTX_INPROC and MSHCTX_LOCAL (the latter
// meaning this process unless the process-crossing layer installed its
// hooks, see below) are accepted, others give E_INVALIDARG until
// processes can exchange object references; custom marshalling (objects
// implementing IMarshal themselves) is not used: every object is marshalled
// by the standard marshaler. CoGetStandardMarshal gives that marshaler;
// proxies answer IMarshal with it too. A TABLEWEAK entry keeps its object
// connected (and referenced) until CoReleaseMarshalData, CoDisconnectObject
// or the end of its apartment, like a TABLESTRONG one: Windows instead
// disconnects it once the last strong reference of other apartments goes.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/com/object_interfaces.h"

// {00000017-0000-0000-C000-000000000046}
inline constexpr CLSID CLSID_StdMarshal{0x00000017, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

HRESULT CoMarshalInterface(IStream* pStm, REFIID riid, IUnknown* pUnk, DWORD dwDestContext,
                           LPVOID pvDestContext, DWORD mshlflags);
HRESULT CoUnmarshalInterface(IStream* pStm, REFIID riid, LPVOID* ppv);
HRESULT CoReleaseMarshalData(IStream* pStm);
HRESULT CoGetMarshalSizeMax(ULONG* pulSize, REFIID riid, IUnknown* pUnk, DWORD dwDestContext,
                            LPVOID pvDestContext, DWORD mshlflags);
HRESULT CoGetStandardMarshal(REFIID riid, IUnknown* pUnk, DWORD dwDestContext, LPVOID pvDestContext,
                             DWORD mshlflags, IMarshal** ppMarshal);

// A stream over a new HGLOBAL holding `pUnk` marshalled NORMAL for another
// thread of this process, positioned at the start.
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown* pUnk, LPSTREAM* ppStm);
// Unmarshals from the stream and releases it in every case.
HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, LPVOID* ppv);

// Cuts every proxy and marshalled reference of the object off its stub in
// the calling thread's apartment and releases the references they held;
// S_OK also when there were none.
HRESULT CoDisconnectObject(LPUNKNOWN pUnk, DWORD dwReserved);

namespace zyl::platform {

// The seam for marshalling to other processes. With hooks installed,
// CoMarshalInterface for MSHCTX_LOCAL writes what `marshal` writes (data
// that begins with `magic`); CoUnmarshalInterface and CoReleaseMarshalData
// hand data beginning with `magic` to `unmarshal` / `release` (the stream
// positioned after the magic); CoGetMarshalSizeMax for MSHCTX_LOCAL answers
// `size_max`. Without hooks MSHCTX_LOCAL means this process only.
struct ProcessMarshalHooks {
  std::uint32_t magic = 0;
  ULONG size_max = 0;
  std::function<HRESULT(IStream*, REFIID, IUnknown*, DWORD mshlflags)> marshal;
  std::function<HRESULT(IStream*, REFIID, void**)> unmarshal;
  std::function<HRESULT(IStream*)> release;
};
void SetProcessMarshalHooks(ProcessMarshalHooks hooks);

}  // namespace zyl::platform

namespace zyl::platform::com {

// The standard marshaler for `object` (an object of the calling thread's
// apartment, or one of our proxies).
HRESULT CreateStandardMarshaler(IUnknown* object, IMarshal** out);

// Table entries without a stream, for the Global Interface Table:
// MarshalToTable makes an entry (flags as above) and gives its number;
// UnmarshalFromTable / ReleaseTableEntry work as the stream functions.
HRESULT MarshalToTable(IUnknown* object, REFIID iid, DWORD flags, std::uint64_t* entry);
HRESULT UnmarshalFromTable(std::uint64_t entry, REFIID iid, void** out);
HRESULT ReleaseTableEntry(std::uint64_t entry);

}  // namespace zyl::platform::com
