/*
 * Feeds arbitrary bytes to the VARIANT and telegram readers and checks what they accept by a round
 * trip: decode, encode, decode again, encode again, then compare the two encodings. The first
 * input byte selects the form or the method, and the rest goes to the reader. A refusal is a valid
 * outcome, while a value that was read but cannot be written, or that changes between the passes,
 * makes the entry function return false. The method descriptions and the work object are built
 * once and shared by later inputs.
 */
#include "proxystub/core/fuzz/fuzz_entries.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/oleaut/bstr.h"
#include "proxystub/core/call_telegram.h"
#include "proxystub/core/flattened_variant.h"
#include "proxystub/core/gen_call_function_data.h"
#include "proxystub/core/gen_mux_config.h"
#include "proxystub/core/proxy_stub_work_base.h"
#include "proxystub/core/tlb_interface.h"
#include "proxystub/core/variant_holder.h"

namespace zyl::ferrox::fuzz {
namespace {

constexpr IID kMixedIid{0x5F0E7C11, 0x1D2B, 0x4A6C, {0x8E, 0x31, 0x77, 0x10, 0xAB, 0xCD, 0xEF, 0x01}};
constexpr IID kEnumVariant{0x00020404, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct Model {
  CGenMuxConfig* config = new CGenMuxConfig();
  CTLBInterface* mixed = new CTLBInterface();
  // The order matters: the low two bits of a call input index this vector, so it needs four
  // entries, and entry 0 must stay the mixed method because Reply's arguments match only that
  // signature.
  std::vector<CTLBFunction*> functions;  // one reference each

  Model() {
    mixed->Define(kMixedIid, u"IMixed", 3, 0, 32, 1);
    CTLBFunction* f = mixed->GetFunction(0);
    struct P {
      USHORT dir;
      int k;
      USHORT base;
    };
    // Each row gives direction, indirection and base type, so {kDirOut, 1, VT_BSTR} is a BSTR* the
    // callee fills. Reply lists its arguments in this same order, so a row added or moved here
    // must be changed there too.
    const P params[] = {{kDirIn, 0, VT_BSTR},    {kDirIn, 1, VT_VARIANT}, {kDirIn, 0, VT_LPWSTR},
                        {kDirIn, 1, VT_I4},      {kDirIn, 0, VT_UI4},     {kDirIn, 1, VT_DECIMAL},
                        {kDirIn, 0, VT_UNKNOWN}, {kDirOut, 1, VT_BSTR},   {kDirOut, 1, VT_VARIANT},
                        {kDirIn | kDirOut, 1, VT_R8}};
    f->Define(u"Mixed", 4, 1, 1, 24, 10, 1, 0);
    for (int i = 0; i < 10; ++i) f->GetParameter(i)->Define(f, params[i].dir, params[i].k, params[i].base, {});
    f->GetParameter(-1)->Define(f, kDirIn, 0, VT_HRESULT, {});
    f->ComputeLayout();
    // Parameter 3 is the array and parameter 4 holds its element count.
    f->SetCountLink(3, 4);
    functions.push_back(f);
    CTLBInterface* dispatch = config->GetInterface(IID_IDispatch);
    functions.push_back(dispatch->GetFunction(3));  // Invoke
    functions.push_back(dispatch->GetFunction(2));  // GetIDsOfNames
    dispatch->Release();
    CTLBInterface* enumerator = config->GetInterface(kEnumVariant);
    functions.push_back(enumerator->GetFunction(0));  // Next
    enumerator->Release();
  }
};

Model& TheModel() {
  static Model* m = new Model();  // kept for the life of the process
  return *m;
}

CProxyStubWorkBase* Work() {
  static CProxyStubWorkBase* w = new CProxyStubWorkBase();
  return w;
}

// The frame is attached to `out` whether or not the telegram was accepted, so a half-filled frame
// is released along with everything it already holds.
bool ReadRequest(CTLBFunction* f, const std::string& t, ComPtr<CGenCallFunctionData>* out) {
  CFunctionData* frame = f->CreateCallFrame();
  bool ok = Work()->PrepareInParams(reinterpret_cast<const uint8_t*>(t.data()), t.size(), nullptr, &frame, 0);
  *out = ComPtr<CGenCallFunctionData>::Attach(static_cast<CGenCallFunctionData*>(frame));
  if (ok) (*out)->PrepareFrame();  // sizes from the counts that arrived; refusals are fine
  return ok;
}

bool Encode(CFunctionData* frame, int method, std::string* t) {
  if (!Work()->BuildTelegram(t, frame, true)) return false;
  // The header is read back, given the caller's method number and written again, so both encodings
  // being compared carry the same one.
  TelegramHeader h;
  ReadTelegramHeader(t->data(), t->size(), &h);
  h.method = method;
  WriteTelegramHeader(t, h);
  return true;
}

// A caller's memory for a reply of the mixed method; true when the reply
// was read.
bool Reply(CTLBFunction* f, const std::string& t) {
  BSTR in = nullptr;
  VARIANT value, out_value;
  VariantInit(&value);
  VariantInit(&out_value);
  VARIANT* pvalue = &value;
  OLECHAR* wide = nullptr;
  // The array really has the 8 elements that `count` announces. CaptureArguments records that 8 as
  // the capacity, so raising `count` alone would let a reply write past the array.
  LONG array[8] = {};
  LONG* parray = array;
  ULONG count = 8;
  DECIMAL dec{};
  DECIMAL* pdec = &dec;
  IUnknown* unk = nullptr;
  BSTR out = nullptr;
  BSTR* pout = &out;
  VARIANT* pout_value = &out_value;
  double real = 1;
  double* preal = &real;
  // As with libffi, each entry is the address of an argument; for a pointer parameter that is the
  // address of the pointer variable, hence the separate pvalue, parray and similar locals.
  void* args[] = {&in, &pvalue, &wide, &parray, &count, &pdec, &unk, &pout, &pout_value, &preal};
  auto call = ComPtr<CFunctionData>::Attach(new CFunctionData(f));
  if (FAILED(call->CaptureArguments(args))) return false;
  CFunctionData* frame = call.get();
  bool read = Work()->PrepareInParams(reinterpret_cast<const uint8_t*>(t.data()), t.size(), nullptr, &frame, 1);
  // Out-values belong to the caller, so they are freed here even after a refused reply, which may
  // have stored some of them before it failed.
  SysFreeString(out);
  VariantClear(&out_value);
  VariantClear(&value);
  if (unk) unk->Release();
  return read;
}

}  // namespace

bool FlattenedVariantInput(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  const bool multi = data[0] & 1;
  WireReader r(data + 1, size - 1);
  // At most 64 values are read from one input, which bounds the work done on a long stream of tiny
  // values.
  for (int values = 0; values < 64; ++values) {
    // By-reference values in `v` point into this holder, so it has to outlive the writing,
    // measuring and clearing of `v`.
    VariantHolder holder;
    VARIANT v;
    VariantInit(&v);
    const size_t before = r.left();
    if (!(multi ? UnflattenVariantMulti(&r, &v, nullptr, false, &holder)
                : UnflattenVariant(&r, &v, nullptr, false, &holder)))
      return v.vt == VT_EMPTY;  // a refused value leaves nothing behind
    WireWriter w;
    bool written = multi ? FlattenVariantMulti(&v, &w, nullptr) : FlattenVariant(&v, &w, nullptr);
    if (!written) {
      VariantClear(&v);
      return false;
    }
    // Measured before the clear, while `v` still has its value. The writer is new for each value,
    // so its buffer size is the size of this value alone.
    const int measured = multi ? FlattenedVariantSizeMulti(&v) : FlattenedVariantSize(&v);
    VariantClear(&v);
    if (measured != static_cast<int>(w.buffer().size())) return false;
    // Written again, it reads back and writes the same bytes.
    WireReader again(w.buffer().data(), w.buffer().size());
    VariantHolder holder2;
    VARIANT v2;
    VariantInit(&v2);
    if (!(multi ? UnflattenVariantMulti(&again, &v2, nullptr, false, &holder2)
                : UnflattenVariant(&again, &v2, nullptr, false, &holder2)))
      return false;
    WireWriter w2;
    bool rewritten = multi ? FlattenVariantMulti(&v2, &w2, nullptr) : FlattenVariant(&v2, &w2, nullptr);
    VariantClear(&v2);
    // Bytes left in `again` would mean that the reader takes less than the writer produced for the
    // same value.
    if (!rewritten || w2.buffer() != w.buffer() || again.left() != 0) return false;
    if (r.left() == before) return true;  // nothing consumed: stop
  }
  return true;
}

bool CallTelegramInput(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  Model& model = TheModel();
  // For example, 0x02 is a GetIDsOfNames request and 0x80 a reply to the mixed method, while 0x81
  // asks for a reply to Invoke, which is passed over.
  const size_t which = data[0] & 3;
  CTLBFunction* f = model.functions[which];
  const std::string t(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x80) {
    if (which == 0) Reply(f, t);
    return true;
  }
  ComPtr<CGenCallFunctionData> frame;
  if (!ReadRequest(f, t, &frame)) return true;  // refused: fine
  std::string again;
  if (!Encode(frame.get(), f->index(), &again)) return false;  // what was read must encode
  ComPtr<CGenCallFunctionData> second;
  if (!ReadRequest(f, again, &second)) return false;
  std::string third;
  if (!Encode(second.get(), f->index(), &third)) return false;
  // The comparison is with the first encoding, not with the input, because accepted input need not
  // have the exact bytes the writer would choose.
  return third == again;
}

bool CallTelegramAccepted(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  CTLBFunction* f = TheModel().functions[data[0] & 3];
  const std::string t(reinterpret_cast<const char*>(data + 1), size - 1);
  // Replies exist only for method 0, so a first byte such as 0x81 counts as not accepted.
  if (data[0] & 0x80) return (data[0] & 3) == 0 && Reply(f, t);
  ComPtr<CGenCallFunctionData> frame;
  return ReadRequest(f, t, &frame);
}

}  // namespace zyl::ferrox::fuzz
