// The standard COM interfaces of objects, streams, enumerators, connection
// points, error information, marshalling and monikers. Declarations only:
// abstract classes without virtual destructors, methods in their documented
// slot order, with their documented IIDs. Implementations live with the
// facilities that provide them.
#pragma once

#include "platform/base/unknown.h"
#include "platform/com/uuid_of.h"
#include "platform/oleaut/variant.h"

// The interfaces below name each other by pointer before they are defined, as
// IConnectionPointContainer does with IConnectionPoint, so the names must be known first.
// ITypeInfo is never defined in this header: code that calls through the pointer from
// IProvideClassInfo::GetClassInfo needs its definition as well.
struct IStream;
struct IMoniker;
struct IBindCtx;
struct IRunningObjectTable;
struct IEnumMoniker;
struct IEnumString;
struct IConnectionPoint;
struct IConnectionPointContainer;
struct IEnumConnectionPoints;
struct IEnumConnections;
struct ITypeInfo;

// An inline constexpr variable may be defined in every translation unit that includes this header
// and is still one object in the program. The semicolon is part of the macro, so the uses below
// carry none.
#define ZYL_STD_IID(name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
  inline constexpr IID name{d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};
// Covers the identifiers that differ in their first field alone. IID_IStream, with d1 =
// 0x0000000C, becomes {0x0000000C, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}; an interface outside
// that pattern has to be spelled out with ZYL_STD_IID.
#define ZYL_OLE_IID(name, d1) ZYL_STD_IID(name, d1, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)

// QueryInterface compares these values, so a wrong digit still compiles and shows up only at run
// time, as E_NOINTERFACE or as the wrong interface. A new identifier also needs its
// ZYL_DECLARE_UUID_OF line at the end of the header.
ZYL_OLE_IID(IID_IClassFactory, 0x00000001)
ZYL_OLE_IID(IID_IMarshal, 0x00000003)
ZYL_OLE_IID(IID_IStream, 0x0000000C)
ZYL_OLE_IID(IID_IBindCtx, 0x0000000E)
ZYL_OLE_IID(IID_IMoniker, 0x0000000F)
ZYL_OLE_IID(IID_IRunningObjectTable, 0x00000010)
ZYL_OLE_IID(IID_IEnumUnknown, 0x00000100)
ZYL_OLE_IID(IID_IEnumString, 0x00000101)
ZYL_OLE_IID(IID_IEnumMoniker, 0x00000102)
ZYL_OLE_IID(IID_IPersistStream, 0x00000109)
ZYL_OLE_IID(IID_IPersistFile, 0x0000010B)
ZYL_OLE_IID(IID_IParseDisplayName, 0x0000011A)
ZYL_OLE_IID(IID_IPersist, 0x0000010C)
ZYL_OLE_IID(IID_IGlobalInterfaceTable, 0x00000146)
ZYL_OLE_IID(IID_IEnumVARIANT, 0x00020404)
ZYL_STD_IID(IID_ISequentialStream, 0x0C733A30, 0x2A1C, 0x11CE, 0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D)
ZYL_STD_IID(IID_IProvideClassInfo, 0xB196B283, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)
ZYL_STD_IID(IID_IConnectionPointContainer, 0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D,
            0x07)
ZYL_STD_IID(IID_IEnumConnectionPoints, 0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)
ZYL_STD_IID(IID_IConnectionPoint, 0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)
ZYL_STD_IID(IID_IEnumConnections, 0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)
ZYL_STD_IID(IID_IErrorInfo, 0x1CF2B120, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19)
ZYL_STD_IID(IID_ICreateErrorInfo, 0x22F03340, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19)
ZYL_STD_IID(IID_ISupportErrorInfo, 0xDF0B3D60, 0x548F, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19)

// IStream::Seek origins.
#define STREAM_SEEK_SET 0u
#define STREAM_SEEK_CUR 1u
#define STREAM_SEEK_END 2u
// IStream::Stat flags and STATSTG::type.
#define STATFLAG_DEFAULT 0u
#define STATFLAG_NONAME 1u
#define STATFLAG_NOOPEN 2u
#define STGTY_STORAGE 1u
#define STGTY_STREAM 2u
#define STGTY_LOCKBYTES 3u
#define STGTY_PROPERTY 4u
// IStream::LockRegion lock types. <fcntl.h> claims the name LOCK_WRITE for
// flock(), so these carry a STREAM_ prefix here.
#define STREAM_LOCK_WRITE 1u
#define STREAM_LOCK_EXCLUSIVE 2u
#define STREAM_LOCK_ONLYONCE 4u
#define STGC_DEFAULT 0u

// Marshalling contexts and flags.
#define MSHCTX_LOCAL 0u
#define MSHCTX_NOSHAREDMEM 1u
#define MSHCTX_DIFFERENTMACHINE 2u
#define MSHCTX_INPROC 3u
#define MSHLFLAGS_NORMAL 0u
#define MSHLFLAGS_TABLESTRONG 1u
#define MSHLFLAGS_TABLEWEAK 2u
#define MSHLFLAGS_NOPING 4u

// Running Object Table registration flags.
#define ROTFLAGS_REGISTRATIONKEEPSALIVE 0x1u
#define ROTFLAGS_ALLOWANYCLIENT 0x2u

// IMoniker::IsSystemMoniker kinds.
#define MKSYS_NONE 0u
#define MKSYS_GENERICCOMPOSITE 1u
#define MKSYS_FILEMONIKER 2u
#define MKSYS_ANTIMONIKER 3u
#define MKSYS_ITEMMONIKER 4u
#define MKSYS_POINTERMONIKER 5u
#define MKSYS_CLASSMONIKER 7u
#define MKRREDUCE_ONE 0x30000u
#define MKRREDUCE_TOUSER 0x20000u
#define MKRREDUCE_THROUGHUSER 0x10000u
#define MKRREDUCE_ALL 0u

struct STATSTG {
  LPOLESTR pwcsName;  // CoTaskMemAlloc'ed; the caller frees it
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  // Bit mask of the STREAM_LOCK_ values, so write and exclusive locks together read as 1 | 2 = 3.
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

struct CONNECTDATA {
  IUnknown* pUnk;  // counted reference owned by the receiver of the record
  // The value that IConnectionPoint::Advise gave for this sink; Unadvise takes it back to end the
  // connection.
  DWORD dwCookie;
};
using LPCONNECTDATA = CONNECTDATA*;

struct BIND_OPTS {
  // The caller sets this to the size of the record it passes, before GetBindOptions as well as
  // SetBindOptions, so that the callee knows how far it may read or write. These four DWORD fields
  // make 16 bytes.
  DWORD cbStruct;
  DWORD grfFlags;
  DWORD grfMode;
  DWORD dwTickCountDeadline;
};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// The three IUnknown methods take slots 0 to 2, so CreateInstance is slot 3 and LockServer slot 4.
// Callers in other binaries reach methods by slot number, so throughout this header a method must
// not be inserted, moved or given another signature.
struct IClassFactory : public IUnknown {
  // A non-null pUnkOuter asks for an aggregated object; riid must then be IID_IUnknown, because
  // the outer object needs the inner unknown itself.
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) PURE;
  STDMETHOD(LockServer)(BOOL fLock) PURE;
};

struct ISequentialStream : public IUnknown {
  // End of data may be reported as success with fewer bytes than asked for, so a reader has to
  // look at *pcbRead and not at the HRESULT alone.
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) PURE;
  STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) PURE;
};

// Adds nine methods after the two of ISequentialStream: Seek is slot 5 and Clone slot 13.
struct IStream : public ISequentialStream {
  // The offset is signed and the resulting position unsigned. A move of 0 from STREAM_SEEK_CUR
  // changes nothing and reports the current position.
  STDMETHOD(Seek)(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) PURE;
  STDMETHOD(SetSize)(ULARGE_INTEGER libNewSize) PURE;
  STDMETHOD(CopyTo)(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) PURE;
  STDMETHOD(Commit)(DWORD grfCommitFlags) PURE;
  STDMETHOD(Revert)() PURE;
  STDMETHOD(LockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) PURE;
  // A lock is released only by the same offset, size and lock type that LockRegion was given; part
  // of a locked region cannot be unlocked.
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) PURE;
  // With STATFLAG_NONAME the name is left out and there is no pwcsName to free; with
  // STATFLAG_DEFAULT the caller must free it.
  STDMETHOD(Stat)(STATSTG* pstatstg, DWORD grfStatFlag) PURE;
  STDMETHOD(Clone)(IStream** ppstm) PURE;
};
using LPSTREAM = IStream*;

struct IEnumVARIANT : public IUnknown {
  // S_FALSE means fewer than celt elements were delivered, which is success to SUCCEEDED, so loops
  // must compare with S_OK or use the fetched count. The caller clears each VARIANT it received.
  STDMETHOD(Next)(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) PURE;
  STDMETHOD(Skip)(ULONG celt) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumVARIANT** ppEnum) PURE;
};

struct IEnumUnknown : public IUnknown {
  STDMETHOD(Next)(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) PURE;
  STDMETHOD(Skip)(ULONG celt) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumUnknown** ppenum) PURE;
};

struct IEnumString : public IUnknown {
  STDMETHOD(Next)(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) PURE;
  STDMETHOD(Skip)(ULONG celt) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumString** ppenum) PURE;
};

struct IConnectionPointContainer : public IUnknown {
  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) PURE;
  STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) PURE;
};

struct IConnectionPoint : public IUnknown {
  STDMETHOD(GetConnectionInterface)(IID* pIID) PURE;
  STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) PURE;
  // The connection point asks pUnkSink for its own outgoing interface and keeps a reference until
  // Unadvise. Where the sink also holds the source this is a cycle, which Unadvise must break
  // before either can go away.
  STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) PURE;
  STDMETHOD(Unadvise)(DWORD dwCookie) PURE;
  STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) PURE;
};

struct IEnumConnectionPoints : public IUnknown {
  STDMETHOD(Next)(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) PURE;
  STDMETHOD(Skip)(ULONG cConnections) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumConnectionPoints** ppEnum) PURE;
};

struct IEnumConnections : public IUnknown {
  STDMETHOD(Next)(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) PURE;
  STDMETHOD(Skip)(ULONG cConnections) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumConnections** ppEnum) PURE;
};

struct IErrorInfo : public IUnknown {
  STDMETHOD(GetGUID)(GUID* pGUID) PURE;
  STDMETHOD(GetSource)(BSTR* pBstrSource) PURE;
  STDMETHOD(GetDescription)(BSTR* pBstrDescription) PURE;
  STDMETHOD(GetHelpFile)(BSTR* pBstrHelpFile) PURE;
  STDMETHOD(GetHelpContext)(DWORD* pdwHelpContext) PURE;
};

// The writing side of an error object; readers get the same data through IErrorInfo, which they
// reach by QueryInterface.
struct ICreateErrorInfo : public IUnknown {
  STDMETHOD(SetGUID)(REFGUID rguid) PURE;
  STDMETHOD(SetSource)(LPOLESTR szSource) PURE;
  STDMETHOD(SetDescription)(LPOLESTR szDescription) PURE;
  STDMETHOD(SetHelpFile)(LPOLESTR szHelpFile) PURE;
  STDMETHOD(SetHelpContext)(DWORD dwHelpContext) PURE;
};

struct ISupportErrorInfo : public IUnknown {
  // Answers S_OK for yes and S_FALSE for no. Both pass SUCCEEDED, so the test has to be == S_OK.
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) PURE;
};

// Marshalling runs in order: GetUnmarshalClass, GetMarshalSizeMax, then MarshalInterface into a
// stream, all with the same interface and contexts. The receiver creates the named class and calls
// UnmarshalInterface on the stream.
struct IMarshal : public IUnknown {
  STDMETHOD(GetUnmarshalClass)(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext, DWORD mshlflags,
                               CLSID* pCid) PURE;
  STDMETHOD(GetMarshalSizeMax)(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext, DWORD mshlflags,
                               DWORD* pSize) PURE;
  STDMETHOD(MarshalInterface)(IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
                              DWORD mshlflags) PURE;
  STDMETHOD(UnmarshalInterface)(IStream* pStm, REFIID riid, void** ppv) PURE;
  // For a packet that will not be unmarshalled: without this call the reference held for it would
  // stay.
  STDMETHOD(ReleaseMarshalData)(IStream* pStm) PURE;
  STDMETHOD(DisconnectObject)(DWORD dwReserved) PURE;
};

struct IGlobalInterfaceTable : public IUnknown {
  STDMETHOD(RegisterInterfaceInGlobal)(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) PURE;
  STDMETHOD(RevokeInterfaceFromGlobal)(DWORD dwCookie) PURE;
  STDMETHOD(GetInterfaceFromGlobal)(DWORD dwCookie, REFIID riid, void** ppv) PURE;
};

struct IPersist : public IUnknown {
  STDMETHOD(GetClassID)(CLSID* pClassID) PURE;
};

struct IPersistStream : public IPersist {
  // S_OK means changed since the last save and S_FALSE unchanged, so SUCCEEDED cannot tell them
  // apart.
  STDMETHOD(IsDirty)() PURE;
  STDMETHOD(Load)(IStream* pStm) PURE;
  STDMETHOD(Save)(IStream* pStm, BOOL fClearDirty) PURE;
  STDMETHOD(GetSizeMax)(ULARGE_INTEGER* pcbSize) PURE;
};

// Objects bound to a file by name. The mode flags of Load are the STGM_
// values; an implementation says which it honours.
struct IPersistFile : public IPersist {
  STDMETHOD(IsDirty)() PURE;
  STDMETHOD(Load)(LPCOLESTR pszFileName, DWORD dwMode) PURE;
  STDMETHOD(Save)(LPCOLESTR pszFileName, BOOL fRemember) PURE;
  STDMETHOD(SaveCompleted)(LPCOLESTR pszFileName) PURE;
  STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName) PURE;
};

// Slots follow IPersistStream's, which end at 7: BindToObject is slot 8 and IsSystemMoniker slot
// 22.
struct IMoniker : public IPersistStream {
  STDMETHOD(BindToObject)(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult, void** ppvResult) PURE;
  STDMETHOD(BindToStorage)(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riid, void** ppvObj) PURE;
  STDMETHOD(Reduce)(IBindCtx* pbc, DWORD dwReduceHowFar, IMoniker** ppmkToLeft, IMoniker** ppmkReduced) PURE;
  STDMETHOD(ComposeWith)(IMoniker* pmkRight, BOOL fOnlyIfNotGeneric, IMoniker** ppmkComposite) PURE;
  STDMETHOD(Enum)(BOOL fForward, IEnumMoniker** ppenumMoniker) PURE;
  STDMETHOD(IsEqual)(IMoniker* pmkOtherMoniker) PURE;
  STDMETHOD(Hash)(DWORD* pdwHash) PURE;
  STDMETHOD(IsRunning)(IBindCtx* pbc, IMoniker* pmkToLeft, IMoniker* pmkNewlyRunning) PURE;
  STDMETHOD(GetTimeOfLastChange)(IBindCtx* pbc, IMoniker* pmkToLeft, FILETIME* pFileTime) PURE;
  STDMETHOD(Inverse)(IMoniker** ppmk) PURE;
  STDMETHOD(CommonPrefixWith)(IMoniker* pmkOther, IMoniker** ppmkPrefix) PURE;
  STDMETHOD(RelativePathTo)(IMoniker* pmkOther, IMoniker** ppmkRelPath) PURE;
  STDMETHOD(GetDisplayName)(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) PURE;
  STDMETHOD(ParseDisplayName)(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR pszDisplayName, ULONG* pchEaten,
                              IMoniker** ppmkOut) PURE;
  STDMETHOD(IsSystemMoniker)(DWORD* pdwMksys) PURE;
};
using LPMONIKER = IMoniker*;

struct IBindCtx : public IUnknown {
  // Keeps a reference on the object until ReleaseBoundObjects or RevokeObjectBound, so that
  // several steps of one binding do not start and lose the same object repeatedly.
  STDMETHOD(RegisterObjectBound)(IUnknown* punk) PURE;
  STDMETHOD(RevokeObjectBound)(IUnknown* punk) PURE;
  STDMETHOD(ReleaseBoundObjects)() PURE;
  STDMETHOD(SetBindOptions)(BIND_OPTS* pbindopts) PURE;
  STDMETHOD(GetBindOptions)(BIND_OPTS* pbindopts) PURE;
  STDMETHOD(GetRunningObjectTable)(IRunningObjectTable** pprot) PURE;
  STDMETHOD(RegisterObjectParam)(LPOLESTR pszKey, IUnknown* punk) PURE;
  STDMETHOD(GetObjectParam)(LPOLESTR pszKey, IUnknown** ppunk) PURE;
  STDMETHOD(EnumObjectParam)(IEnumString** ppenum) PURE;
  STDMETHOD(RevokeObjectParam)(LPOLESTR pszKey) PURE;
};
using LPBC = IBindCtx*;

struct IRunningObjectTable : public IUnknown {
  // With ROTFLAGS_REGISTRATIONKEEPSALIVE the table holds a strong reference, so the object stays
  // alive until Revoke is called with the value from *pdwRegister.
  STDMETHOD(Register)(DWORD grfFlags, IUnknown* punkObject, IMoniker* pmkObjectName, DWORD* pdwRegister) PURE;
  STDMETHOD(Revoke)(DWORD dwRegister) PURE;
  STDMETHOD(IsRunning)(IMoniker* pmkObjectName) PURE;
  STDMETHOD(GetObject)(IMoniker* pmkObjectName, IUnknown** ppunkObject) PURE;
  STDMETHOD(NoteChangeTime)(DWORD dwRegister, FILETIME* pfiletime) PURE;
  STDMETHOD(GetTimeOfLastChange)(IMoniker* pmkObjectName, FILETIME* pfiletime) PURE;
  STDMETHOD(EnumRunning)(IEnumMoniker** ppenumMoniker) PURE;
};

struct IEnumMoniker : public IUnknown {
  STDMETHOD(Next)(ULONG celt, IMoniker** rgelt, ULONG* pceltFetched) PURE;
  STDMETHOD(Skip)(ULONG celt) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMoniker** ppenum) PURE;
};

struct IParseDisplayName : public IUnknown {
  STDMETHOD(ParseDisplayName)(IBindCtx* pbc, LPOLESTR pszDisplayName, ULONG* pchEaten, IMoniker** ppmkOut) PURE;
};

struct IProvideClassInfo : public IUnknown {
  STDMETHOD(GetClassInfo)(ITypeInfo** ppTI) PURE;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#undef ZYL_OLE_IID
#undef ZYL_STD_IID

// Ties the type to its identifier; a wrong pairing here would make code that starts from the type
// ask for another interface.
ZYL_DECLARE_UUID_OF(IClassFactory, IID_IClassFactory)
ZYL_DECLARE_UUID_OF(IMarshal, IID_IMarshal)
ZYL_DECLARE_UUID_OF(ISequentialStream, IID_ISequentialStream)
ZYL_DECLARE_UUID_OF(IStream, IID_IStream)
ZYL_DECLARE_UUID_OF(IBindCtx, IID_IBindCtx)
ZYL_DECLARE_UUID_OF(IMoniker, IID_IMoniker)
ZYL_DECLARE_UUID_OF(IParseDisplayName, IID_IParseDisplayName)
ZYL_DECLARE_UUID_OF(IRunningObjectTable, IID_IRunningObjectTable)
ZYL_DECLARE_UUID_OF(IEnumUnknown, IID_IEnumUnknown)
ZYL_DECLARE_UUID_OF(IEnumString, IID_IEnumString)
ZYL_DECLARE_UUID_OF(IEnumMoniker, IID_IEnumMoniker)
ZYL_DECLARE_UUID_OF(IPersist, IID_IPersist)
ZYL_DECLARE_UUID_OF(IPersistStream, IID_IPersistStream)
ZYL_DECLARE_UUID_OF(IPersistFile, IID_IPersistFile)
ZYL_DECLARE_UUID_OF(IGlobalInterfaceTable, IID_IGlobalInterfaceTable)
ZYL_DECLARE_UUID_OF(IEnumVARIANT, IID_IEnumVARIANT)
ZYL_DECLARE_UUID_OF(IProvideClassInfo, IID_IProvideClassInfo)
ZYL_DECLARE_UUID_OF(IConnectionPointContainer, IID_IConnectionPointContainer)
ZYL_DECLARE_UUID_OF(IConnectionPoint, IID_IConnectionPoint)
ZYL_DECLARE_UUID_OF(IEnumConnectionPoints, IID_IEnumConnectionPoints)
ZYL_DECLARE_UUID_OF(IEnumConnections, IID_IEnumConnections)
ZYL_DECLARE_UUID_OF(IErrorInfo, IID_IErrorInfo)
ZYL_DECLARE_UUID_OF(ICreateErrorInfo, IID_ICreateErrorInfo)
ZYL_DECLARE_UUID_OF(ISupportErrorInfo, IID_ISupportErrorInfo)
