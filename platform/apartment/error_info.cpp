/*
 * Keeps one pending error object per thread and supplies an object that is filled through
 * ICreateErrorInfo and read through IErrorInfo, with a mutex around its fields. SetErrorInfo
 * stores a counted reference in the thread's slot, and GetErrorInfo moves that same reference out
 * to the caller. CopyErrorInfo reads a source through its interface and fills a new object, so the
 * two share no state afterwards.
 */
#include "platform/apartment/error_info.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace zyl::platform::com {
namespace {

// Both bases derive from IUnknown, so the object contains two IUnknown subobjects. QueryInterface
// answers IID_IUnknown with the IErrorInfo one whichever interface was asked, because COM compares
// those pointers to decide identity.
class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
 public:
  // IUnknown (through IErrorInfo)
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IErrorInfo) {
      *out = static_cast<IErrorInfo*>(this);
    } else if (iid == IID_ICreateErrorInfo) {
      *out = static_cast<ICreateErrorInfo*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // Kept in a local because refs_ must not be read once the object is deleted.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // IErrorInfo
  STDMETHODIMP GetGUID(GUID* guid) override {
    if (!guid) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    *guid = guid_;
    return S_OK;
  }
  STDMETHODIMP GetSource(BSTR* out) override { return Text(source_, out); }
  STDMETHODIMP GetDescription(BSTR* out) override { return Text(description_, out); }
  STDMETHODIMP GetHelpFile(BSTR* out) override { return Text(help_file_, out); }
  STDMETHODIMP GetHelpContext(DWORD* out) override {
    if (!out) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    *out = help_context_;
    return S_OK;
  }

  // ICreateErrorInfo
  STDMETHODIMP SetGUID(REFGUID guid) override {
    std::lock_guard<std::mutex> lock(mu_);
    guid_ = guid;
    return S_OK;
  }
  STDMETHODIMP SetSource(LPOLESTR text) override { return Set(&source_, text); }
  STDMETHODIMP SetDescription(LPOLESTR text) override { return Set(&description_, text); }
  STDMETHODIMP SetHelpFile(LPOLESTR text) override { return Set(&help_file_, text); }
  STDMETHODIMP SetHelpContext(DWORD context) override {
    std::lock_guard<std::mutex> lock(mu_);
    help_context_ = context;
    return S_OK;
  }

 private:
  ~ErrorObject() = default;
  // An empty field is returned as a null BSTR with S_OK, so a null result means out of memory only
  // when the field has text. The caller owns the string.
  HRESULT Text(const std::u16string& field, BSTR* out) {
    if (!out) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    *out =
        field.empty() ? nullptr : SysAllocStringLen(field.data(), static_cast<UINT>(field.size()));
    return field.empty() || *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT Set(std::u16string* field, LPOLESTR text) {
    std::lock_guard<std::mutex> lock(mu_);
    // Null text clears the field. The copy ends at the first NUL, so text after an embedded one is
    // dropped.
    field->assign(text ? text : u"");
    return S_OK;
  }

  // Starts at one for the creator, which is why the factories below return the object without
  // AddRef.
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  GUID guid_{};
  std::u16string source_, description_, help_file_;
  DWORD help_context_ = 0;
};

struct Slot {
  IErrorInfo* info = nullptr;
  ~Slot() {
    if (info) info->Release();
  }
};
thread_local Slot t_slot;

}  // namespace

IErrorInfo* CopyErrorInfo(IErrorInfo* source) {
  if (!source) return nullptr;
  auto* copy = new ErrorObject;
  GUID guid{};
  // A getter that fails is skipped and the copy keeps that field's default; the other fields are
  // still copied.
  if (SUCCEEDED(source->GetGUID(&guid))) copy->SetGUID(guid);
  BSTR text = nullptr;
  if (SUCCEEDED(source->GetSource(&text))) copy->SetSource(text);
  SysFreeString(text);
  // Without the reset, a getter that fails without writing would leave the freed string here to be
  // freed again.
  text = nullptr;
  if (SUCCEEDED(source->GetDescription(&text))) copy->SetDescription(text);
  SysFreeString(text);
  text = nullptr;
  if (SUCCEEDED(source->GetHelpFile(&text))) copy->SetHelpFile(text);
  SysFreeString(text);
  DWORD context = 0;
  if (SUCCEEDED(source->GetHelpContext(&context))) copy->SetHelpContext(context);
  return copy;
}

}  // namespace zyl::platform::com

HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
  if (dwReserved != 0) return E_INVALIDARG;
  // Taken before the old reference is dropped, so setting the object already in the slot works:
  // its count goes from 1 to 2 and back to 1 instead of touching zero.
  if (perrinfo) perrinfo->AddRef();
  IErrorInfo* old = std::exchange(zyl::platform::com::t_slot.info, perrinfo);
  if (old) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  *pperrinfo = nullptr;
  if (dwReserved != 0) return E_INVALIDARG;
  *pperrinfo = std::exchange(zyl::platform::com::t_slot.info, nullptr);
  // The slot's reference now belongs to the caller, so no AddRef is needed.
  return *pperrinfo ? S_OK : S_FALSE;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  *pperrinfo = new zyl::platform::com::ErrorObject;
  return S_OK;
}
