// CGenCallFunctionData: the executing side's call data. It owns storage for
// every parameter's value: the request reader stores the received in-values
// there (ValueTarget), PrepareFrame gives out-parameters their storage and
// points the frame's slots at the values as the method's signature needs
// them, InvokeOn calls the real object by slot (InvokeSlot), and the reply
// writer reads the out-values back (ValueSource).
//
// Every allocation size comes from counts that were checked: an array's
// storage holds the element count that arrived (or, for an out-only array,
// the count parameter's value, refused above the wire limit), and a call is
// refused when the count parameter claims more elements than the array
// holds. Whatever the frame holds (strings, VARIANTs and what their
// by-reference values point to, interface references, arrays) is freed
// with it.
//
// Ownership: reference counted; owns all its storage. Threads: one call at
// a time.
#pragma once

#include <vector>

#include "proxystub/core/function_data.h"
#include "proxystub/core/variant_holder.h"

namespace zyl::ferrox {

class CGenCallFunctionData : public CFunctionData {
 public:
  explicit CGenCallFunctionData(CTLBFunction* function);

  void* ValueSource(int p) override;
  void* ValueTarget(int p, uint32_t elements) override;
  uint32_t ArrayCapacity(int p) override;
  bool IsExecutingSide() const override { return true; }

  // Storage for out-values and the frame's slots. E_INVALIDARG when the
  // array's count parameter claims more elements than arrived, or an
  // out-array would exceed the wire limit; E_OUTOFMEMORY.
  HRESULT PrepareFrame();
  // PrepareFrame, then the method at slot (index + 3) of `object`.
  HRESULT InvokeOn(void* object);
  VariantHolder* Holder() override { return &holder_; }

 protected:
  ~CGenCallFunctionData() override;

 private:
  struct Cell {
    void* data = nullptr;       // owned element storage (null: the value lives in the slot)
    uint32_t capacity = 0;      // elements in `data`
    void* pointer = nullptr;    // the middle pointer of a second indirection level
  };
  HRESULT Allocate(int p, uint32_t elements);
  void FreeValue(int p);

  std::vector<Cell> cells_;
  VariantHolder holder_;
};

}  // namespace zyl::ferrox
