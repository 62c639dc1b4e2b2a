/*
 * Stores the values of a call on the executing side, calls the object with them and frees them
 * afterwards. A value lives either directly in its frame slot, when it has no indirection, or in a
 * heap cell that the slot points to; the array parameter uses a cell. The reader fills values
 * through ValueTarget, then PrepareFrame adds missing storage and sets the pointers, and only then
 * can InvokeSlot use the frame. Allocate and FreeValue keep each cell's data and capacity in step,
 * and the freeing code relies on that.
 */
#include "proxystub/core/gen_call_function_data.h"

#include <cstdlib>
#include <cstring>

#include "platform/base/memory.h"
#include "platform/base/unknown.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/dispatch.h"
#include "proxystub/core/mux_unknown.h"

namespace zyl::ferrox {

CGenCallFunctionData::CGenCallFunctionData(CTLBFunction* function) : CFunctionData(function) {
  generic_call_ = true;
  // Sized once: PrepareFrame stores addresses of Cell::pointer in the frame, and a later resize
  // could leave them dangling.
  cells_.resize(static_cast<size_t>(ParameterCount()));
}

CGenCallFunctionData::~CGenCallFunctionData() {
  // The array first: its count parameter stays readable while it goes.
  if (array_index_ != kNoIndex) FreeValue(array_index_);
  // This meets the array a second time, which does nothing because FreeValue has already reset its
  // cell.
  for (int p = 0; p < ParameterCount(); ++p) FreeValue(p);
  // Cleared last, since VARIANTs freed above may hold references into it.
  holder_.Clear();
}

HRESULT CGenCallFunctionData::Allocate(int p, uint32_t elements) {
  const CTLBParameter* param = GetParameter(p);
  // Multiplied in 64 bits: 0x20000000 elements of 8 bytes would wrap to 0 in 32 bits and pass the
  // limit.
  uint64_t bytes = uint64_t(elements) * param->ElementBytes();
  if (elements > kMaxWireSize || bytes > kMaxWireSize) return E_INVALIDARG;
  FreeValue(p);
  // Zeroed memory lets FreeElement run on elements that were never filled. Zero bytes still
  // allocate one, so an empty array has a non-null address and is not mistaken for missing
  // storage.
  void* data = std::calloc(1, bytes ? bytes : 1);
  if (!data) return E_OUTOFMEMORY;
  cells_[static_cast<size_t>(p)].data = data;
  cells_[static_cast<size_t>(p)].capacity = elements;
  return S_OK;
}

void* CGenCallFunctionData::ValueTarget(int p, uint32_t elements) {
  const CTLBParameter* param = GetParameter(p);
  if (!param) return nullptr;
  Cell& cell = cells_[static_cast<size_t>(p)];
  // The array gets new storage each time, sized by the elements arriving, and any earlier contents
  // are freed first.
  if (p == array_index_) return SUCCEEDED(Allocate(p, elements)) ? cell.data : nullptr;
  if (param->EffectiveIndirection() == 0) return &frame_[param->frame_offset() / 8];
  if (!cell.data && FAILED(Allocate(p, 1))) return nullptr;
  return cell.data;
}

void* CGenCallFunctionData::ValueSource(int p) {
  const CTLBParameter* param = GetParameter(p);
  if (!param) return nullptr;
  if (p != array_index_ && param->EffectiveIndirection() == 0)
    return &frame_[param->frame_offset() / 8];
  return cells_[static_cast<size_t>(p)].data;
}

uint32_t CGenCallFunctionData::ArrayCapacity(int p) {
  if (p < 0 || p >= ParameterCount()) return 0;
  return cells_[static_cast<size_t>(p)].capacity;
}

HRESULT CGenCallFunctionData::PrepareFrame() {
  // A name array travels as its first name only, and its method's result
  // array has room for one: a name count above one would let the callee
  // read and write beyond both.
  for (int p = 0; p < ParameterCount(); ++p) {
    if (GetParameter(p)->base_type() != kBaseNames) continue;
    CTLBParameter* count = function_->FindParameter(u"cNames");
    if (count && ReadCount(count->EffectiveType(), ValueSource(count->position())) > 1) return E_INVALIDARG;
  }
  if (array_index_ != kNoIndex) {
    const CTLBParameter* array = GetParameter(array_index_);
    uint32_t count = CountValue();
    if (array->is_in()) {
      // The callee trusts the count parameter, so 5 announced with 3 received is refused, while 2
      // announced with 3 received is accepted.
      if (count > ArrayCapacity(array_index_)) return E_INVALIDARG;
    } else {
      HRESULT hr = Allocate(array_index_, count);
      if (FAILED(hr)) return hr;
    }
  }
  for (int p = 0; p < ParameterCount(); ++p) {
    const CTLBParameter* param = GetParameter(p);
    int k = param->EffectiveIndirection();
    if (k == 0) continue;
    if (k > 2) return E_INVALIDARG;
    Cell& cell = cells_[static_cast<size_t>(p)];
    if (!cell.data) {
      // An array that still has no cell gets a valid address with capacity 0; other parameters get
      // one zeroed element.
      HRESULT hr = Allocate(p, p == array_index_ ? 0 : 1);
      if (FAILED(hr)) return hr;
    }
    uint64_t* slot = &frame_[param->frame_offset() / 8];
    if (k == 1) {
      *slot = reinterpret_cast<uint64_t>(cell.data);
    } else {
      // For a parameter of type T** the slot points to this field, which in turn points to the
      // element.
      cell.pointer = cell.data;
      *slot = reinterpret_cast<uint64_t>(&cell.pointer);
    }
  }
  return S_OK;
}

HRESULT CGenCallFunctionData::InvokeOn(void* object) {
  result_ = E_FAIL;
  if (!object) return result_;
  HRESULT hr = PrepareFrame();
  if (FAILED(hr)) return result_ = hr;
  void* const* vtable = *static_cast<void* const* const*>(object);
  if (!vtable) return result_ = E_FAIL;
  // Slots 0 to 2 belong to IUnknown, so method index 0 is slot 3.
  result_ = InvokeSlot(function_, frame_.data(), object, vtable[MethodIndex() + 3]);
  return result_;
}

namespace {

// Frees what one element of type `type` holds (not the element's memory).
void FreeElement(const CTLBParameter* param, USHORT type, void* element) {
  switch (type) {
    case VT_BSTR: SysFreeString(*static_cast<BSTR*>(element)); break;
    case VT_VARIANT:
    case kBaseVariantArray: VariantClear(static_cast<VARIANT*>(element)); break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (auto* u = *static_cast<IUnknown**>(element)) u->Release();
      break;
    case VT_LPWSTR:
    case kBaseNames: CoTaskMemFree(*static_cast<void**>(element)); break;
    case kBaseDispParams: {
      auto* d = static_cast<DISPPARAMS*>(element);
      if (d->rgvarg)
        for (UINT i = 0; i < d->cArgs; ++i) VariantClear(&d->rgvarg[i]);
      // Both argument arrays are released with std::free, so whoever fills them must allocate with
      // malloc or calloc.
      std::free(d->rgvarg);
      std::free(d->rgdispidNamedArgs);
      break;
    }
    case kBaseUserDefined:
      // Strings that a callee put into a record it returned.
      for (size_t m = 0; m < param->member_count(); ++m) {
        // Only direct BSTR members that lie wholly inside the record are freed: with 8-byte
        // pointers and a 16-byte record, offset 8 qualifies and offset 12 does not.
        const CTLBUserDefParam& member = param->member(m);
        if (member.indirection() == 0 && member.member_type() == VT_BSTR &&
            member.offset() + sizeof(BSTR) <= param->user_size()) {
          BSTR s;
          std::memcpy(&s, static_cast<char*>(element) + member.offset(), sizeof s);
          SysFreeString(s);
        }
      }
      break;
    default: break;
  }
  // Zeroing removes the freed pointers, so freeing the same slot again finds null.
  std::memset(element, 0, param->ElementBytes() ? param->ElementBytes() : 1);
}

}  // namespace

void CGenCallFunctionData::FreeValue(int p) {
  const CTLBParameter* param = GetParameter(p);
  if (!param) return;
  Cell& cell = cells_[static_cast<size_t>(p)];
  USHORT type = param->EffectiveType();
  uint32_t size = param->ElementBytes();
  if (cell.data) {
    // Runs over the allocated capacity, not the count parameter, which the callee may have
    // changed.
    if (size)
      for (uint32_t i = 0; i < cell.capacity; ++i)
        FreeElement(param, type, static_cast<char*>(cell.data) + size_t(i) * size);
    std::free(cell.data);
    cell = Cell();
  } else if (p != array_index_ && param->EffectiveIndirection() == 0 && size <= 8 && size) {
    // Reached only for values held in the slot itself; a slot with indirection holds an address
    // and must not be freed as a value.
    FreeElement(param, type, &frame_[param->frame_offset() / 8]);
  }
}

}  // namespace zyl::ferrox
