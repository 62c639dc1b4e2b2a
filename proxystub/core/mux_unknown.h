// QvMuxUnknown: the universal interface object. One object layout stands
// for any described interface of up to 128 methods after IUnknown: its
// vtable (made once per interface description, CTLBInterface::
// UniversalVtable) holds QueryInterface, AddRef, Release and 128 generic
// slots. Each generic slot is a libffi closure prepared with the method's
// own call interface from the type description, so every argument arrives
// exactly as the calling convention passed it (integer and floating-point
// registers, stack, records by value); the common entry copies the
// arguments into a frame of 8-byte slots (a proxy-side CFunctionData) and
// hands it to the work object behind the object, whose Execute carries the
// call out. Slots beyond the described methods answer E_FAIL; a described
// method whose arguments cannot be passed generically answers E_NOTIMPL.
//
// InvokeSlot is the reverse direction: it calls slot (method index + 3) of
// a real object with a frame of 8-byte slots through ffi_call and the same
// call interface.
//
// Ownership: reference counted (starts at 1); holds one reference each on
// its interface description, its owner (until Disconnect) and its work
// object. Threads: any thread may call any slot; the lock guards only the
// owner pointer.
#pragma once

#include <ffi.h>

#include <atomic>
#include <mutex>

#include "platform/oleaut/dispatch.h"
#include "proxystub/core/ferrox_types.h"

namespace zyl::ferrox {

class CTLBInterface;
class CTLBFunction;
class CProxyStubWorkBase;
class CFunctionData;

// {F50D33D2-AA59-41A3-9937-502A5DBFB574}: the marker interface of the
// universal objects.
inline constexpr IID IID_IGenericUnknown{
    0xF50D33D2, 0xAA59, 0x41A3, {0x99, 0x37, 0x50, 0x2A, 0x5D, 0xBF, 0xB5, 0x74}};

inline constexpr int kGenericSlots = 128;

class QvMuxUnknown {
 public:
  // Null when the description's vtable cannot be made.
  static QvMuxUnknown* Create(IDispatch* owner, CTLBInterface* description,
                              CProxyStubWorkBase* work);
  // The object behind `unknown` when it is a universal object (it answers
  // IGenericUnknown), one reference added; else null.
  static QvMuxUnknown* FromUnknown(IUnknown* unknown);

  IUnknown* AsUnknown() { return reinterpret_cast<IUnknown*>(this); }
  HRESULT QueryInterface(REFIID iid, void** out);
  ULONG AddRef() { return ++refs_; }
  ULONG Release();
  void Disconnect();
  // The work object with one reference added, or null.
  CProxyStubWorkBase* GetWork();
  CTLBInterface* description() const { return description_; }

 private:
  QvMuxUnknown() = default;
  ~QvMuxUnknown();

  void* const* vtable_ = nullptr;  // first: the object is used as an interface pointer
  std::mutex mu_;
  CTLBInterface* description_ = nullptr;
  IDispatch* owner_ = nullptr;
  CProxyStubWorkBase* work_ = nullptr;
  std::atomic<ULONG> refs_{1};

  friend void MuxCallEntry(ffi_cif*, void*, void**, void*);
};

// Entries of the universal vtable (the object pointer comes first, as in
// every COM call).
HRESULT MuxQueryInterfaceEntry(QvMuxUnknown* self, REFIID iid, void** out);
ULONG MuxAddRefEntry(QvMuxUnknown* self);
ULONG MuxReleaseEntry(QvMuxUnknown* self);
// The closure handler of the generic slots; `user` is the slot's method
// description or null.
void MuxCallEntry(ffi_cif* cif, void* result, void** args, void* user);

// Builds the proxy-side call data from the closure's arguments and lets the
// object's work object execute it. E_FAIL without description or work.
HRESULT GenericCall(QvMuxUnknown* object, CTLBFunction* function, void** args);

// Calls the method at vtable slot (index + 3) of `object` (found by the
// caller at `method`) with the frame's 8-byte slots as its arguments.
// E_NOTIMPL when the method's arguments cannot be passed generically.
HRESULT InvokeSlot(CTLBFunction* function, const uint64_t* frame, void* object, void* method);

}  // namespace zyl::ferrox
