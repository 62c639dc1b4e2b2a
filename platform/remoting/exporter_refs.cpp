// Object references on the wire, error objects and the calls of proxies.
#include "platform/remoting/exporter_internal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/apartment/activation.h"
#include "platform/apartment/apartment.h"
#include "platform/apartment/error_info.h"
#include "platform/apartment/marshal.h"
#include "platform/apartment/object_export.h"
#include "platform/base/errors.h"
#include "platform/instance/instance.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/connection.h"
#include "platform/remoting/interface_desc.h"
#include "platform/remoting/param_values.h"
#include "platform/remoting/remoting.h"
#include "platform/remoting/server_lifetime.h"
#include "platform/remoting/wire.h"

namespace zyl::platform::remoting {

// A reference to an export of this process for process `peer` (one counted
// reference for it).
void WriteOwnRef(Writer* w, const std::shared_ptr<ExportedObject>& object, pid_t peer) {
  std::string endpoint;
  EnsureListening(&endpoint);
  {
    std::lock_guard<std::mutex> lock(S().mu);
    ExportEntry& e = S().exports[object->oid()];
    e.object = object;
    ++e.refs[peer];
  }
  w->Put(static_cast<std::uint8_t>(kCountedRef));
  w->Put(static_cast<std::uint16_t>(endpoint.size()));
  w->Bytes(endpoint.data(), endpoint.size());
  w->Put(object->oid());
}

// Gives up `count` references process `holder` holds on export `oid`
// (fewer when it holds fewer); the export goes with its last reference.
void DropRefs(std::uint64_t oid, pid_t holder, std::uint64_t count) {
  std::shared_ptr<ExportedObject> drop;
  std::lock_guard<std::mutex> lock(S().mu);
  auto it = S().exports.find(oid);
  if (it == S().exports.end()) return;
  auto held = it->second.refs.find(holder);
  if (held != it->second.refs.end()) {
    held->second -= std::min(held->second, count);
    if (held->second == 0) it->second.refs.erase(held);
  }
  if (it->second.refs.empty()) {
    drop = std::move(it->second.object);  // released after the lock (declared first)
    S().exports.erase(it);
  }
}

// Sets one counted reference of the proxy's owner aside for a reference
// about to be written: one of those the proxy holds when it has more than
// one, else a new one asked of the owner.
HRESULT SetReferenceAside(ProxyObject* p) {
  {
    std::lock_guard<std::mutex> lock(S().mu);
    if (p->remote_refs > 1) {
      --p->remote_refs;
      return S_OK;
    }
  }
  Writer w;
  w.Put(p->oid());
  w.Put(std::uint64_t{1});
  return Request(p->endpoint(), kAddRef, w.buffer());
}

// The IID of an [iid_is] parameter on the caller's side.
const IID* CallerIid(const WireType& t, void** args) {
  if (t.kind != WireKind::kInterfaceIidIs || t.iid_param < 0) return nullptr;
  return *static_cast<const IID* const*>(args[t.iid_param + 1]);
}

// The element count of an array parameter on the caller's side.
std::uint32_t CallerCount(const WireType& t, void** args) {
  return *static_cast<const std::uint32_t*>(args[t.size_param + 1]);
}

void SetResult(const WireMethod& m, void* result, HRESULT hr) {
  if (m.result != &ffi_type_void) *static_cast<ffi_arg*>(result) = static_cast<ffi_sarg>(hr);
}

void ClearOuts(const WireMethod& m, void** args) {
  for (size_t i = 0; i < m.params.size(); ++i) {
    const WireParam& p = m.params[i];
    if (p.in || !p.out) continue;
    void* target = *static_cast<void**>(args[i + 1]);
    if (!target) continue;
    if (p.type.kind == WireKind::kPointer)
      std::memset(target, 0, ValueSize(*p.type.pointee));
    else if (p.type.kind == WireKind::kArray)
      std::memset(target, 0, static_cast<size_t>(CallerCount(p.type, args)) * ValueSize(*p.type.pointee));
  }
}

HRESULT WriteErrorInfo(Writer* w, IErrorInfo* error) {
  GUID guid{};
  error->GetGUID(&guid);
  w->Put(guid);
  HRESULT (STDMETHODCALLTYPE IErrorInfo::*texts[])(BSTR*) = {
      &IErrorInfo::GetSource, &IErrorInfo::GetDescription, &IErrorInfo::GetHelpFile};
  for (auto get : texts) {
    BSTR text = nullptr;
    if (FAILED((error->*get)(&text))) text = nullptr;
    HRESULT hr = WriteBstr(w, text);
    SysFreeString(text);
    if (FAILED(hr)) return hr;
  }
  DWORD context = 0;
  error->GetHelpContext(&context);
  w->Put(context);
  return S_OK;
}

HRESULT ReadErrorInfo(Reader* r, IErrorInfo** out) {
  *out = nullptr;
  GUID guid;
  if (!r->Get(&guid)) return BadData();
  BSTR texts[3] = {};
  HRESULT hr = S_OK;
  for (BSTR& t : texts)
    if (SUCCEEDED(hr)) hr = ReadBstr(r, &t);
  DWORD context = 0;
  if (SUCCEEDED(hr) && !r->Get(&context)) hr = BadData();
  ICreateErrorInfo* made = nullptr;
  if (SUCCEEDED(hr)) hr = CreateErrorInfo(&made);
  if (SUCCEEDED(hr)) {
    made->SetGUID(guid);
    made->SetSource(texts[0]);
    made->SetDescription(texts[1]);
    made->SetHelpFile(texts[2]);
    made->SetHelpContext(context);
    hr = made->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(out));
    made->Release();
  }
  for (BSTR t : texts) SysFreeString(t);
  return hr;
}

// The [out] values of an answer, read into temporaries first so that a bad
// answer leaves the caller's values as they were, then put in place.
class AnswerValues {
 public:
  AnswerValues(const WireMethod& m, void** args) : m_(m), args_(args), values_(m.params.size()), read_(m.params.size()) {}
  ~AnswerValues() { Discard(); }

  HRESULT Read(Reader* r, RefCodec* refs) {
    for (size_t i = 0; i < m_.params.size(); ++i) {
      const WireParam& p = m_.params[i];
      if (!p.out) continue;
      void* target = *static_cast<void**>(args_[i + 1]);
      if (!target) continue;  // a null pointer: the callee had none either
      HRESULT hr = S_OK;
      const WireType& t = *p.type.pointee;
      if (p.type.kind == WireKind::kArray) {
        std::uint32_t n = CallerCount(p.type, args_);
        values_[i].assign(std::max<size_t>(static_cast<size_t>(n) * ValueSize(t), 1), 0);
        hr = DecodeArray(r, refs, t, values_[i].data(), n, &read_[i]);
      } else if (t.kind == WireKind::kDispParams) {
        hr = DecodeDispParamsBack(r, refs, static_cast<const DISPPARAMS*>(target), &by_ref_);
      } else {
        values_[i].assign(std::max<size_t>(ValueSize(t), 8), 0);
        hr = DecodeValue(r, refs, t, values_[i].data(), CallerIid(t, args_));
      }
      if (FAILED(hr)) {
        values_[i].clear();
        return hr;
      }
    }
    // An array filled in part comes with its count.
    for (size_t i = 0; i < m_.params.size(); ++i) {
      const WireType& t = m_.params[i].type;
      if (t.kind != WireKind::kArray || t.length_param < 0 || values_[i].empty()) continue;
      const auto& length = values_[static_cast<size_t>(t.length_param)];
      std::uint32_t filled = 0;
      if (!length.empty()) std::memcpy(&filled, length.data(), sizeof filled);
      if (!length.empty() && filled != read_[i]) return BadData();
    }
    return S_OK;
  }

  void Commit() {
    for (size_t i = 0; i < m_.params.size(); ++i) {
      const WireParam& p = m_.params[i];
      if (!p.out) continue;
      void* target = *static_cast<void**>(args_[i + 1]);
      if (!target) continue;
      const WireType& t = *p.type.pointee;
      if (t.kind == WireKind::kDispParams) {
        CommitDispParamsBack(static_cast<const DISPPARAMS*>(target), &by_ref_);
      } else if (p.type.kind == WireKind::kArray) {
        std::memcpy(target, values_[i].data(), static_cast<size_t>(read_[i]) * ValueSize(t));
      } else if (!values_[i].empty()) {
        if (p.in) FreeValue(t, target);  // [in, out]: the old value goes
        std::memcpy(target, values_[i].data(), ValueSize(t));
      }
      values_[i].clear();
    }
  }

 private:
  void Discard() {
    for (size_t i = 0; i < m_.params.size(); ++i) {
      if (values_[i].empty()) continue;
      const WireParam& p = m_.params[i];
      if (p.type.kind == WireKind::kArray) FreeArray(*p.type.pointee, values_[i].data(), read_[i]);
      else FreeValue(*p.type.pointee, values_[i].data());
    }
    for (VARIANT& v : by_ref_) VariantClear(&v);
    by_ref_.clear();
  }

  const WireMethod& m_;
  void** args_;
  std::vector<std::vector<unsigned char>> values_;
  std::vector<std::uint32_t> read_;  // elements read, of arrays
  std::vector<VARIANT> by_ref_;      // by-reference arguments of Invoke
};

void ProxyCall(ffi_cif*, void* result, void** args, void* method_info) {
  const auto& m = *static_cast<const WireMethod*>(method_info);
  auto* self = *static_cast<ProxyItf**>(args[0]);
  ProxyObject* proxy = self->owner;
  if (!m.supported) {
    ClearOuts(m, args);
    return SetResult(m, result, E_NOTIMPL);
  }
  std::shared_ptr<Connection> c;
  HRESULT hr = Connect(proxy->endpoint(), &c);
  if (FAILED(hr)) {
    ClearOuts(m, args);
    return SetResult(m, result, hr);
  }
  ConnectionRefs refs(c->peer().pid);
  Writer w;
  w.Put(proxy->oid());
  w.Put(self->desc->iid);
  w.Put(static_cast<std::uint32_t>(m.slot));
  for (size_t i = 0; i < m.params.size() && SUCCEEDED(hr); ++i) {
    const WireParam& p = m.params[i];
    if (p.type.kind == WireKind::kPointer || p.type.kind == WireKind::kArray) {
      void* target = *static_cast<void**>(args[i + 1]);
      bool array = p.type.kind == WireKind::kArray;
      if (!target && p.out && !p.optional && (!array || CallerCount(p.type, args))) hr = E_POINTER;
      if (array && p.in) {
        hr = EncodeArray(&w, &refs, *p.type.pointee, target, CallerCount(p.type, args));
        continue;
      }
      w.Put(static_cast<std::uint8_t>(target != nullptr));
      if (target && p.in && !array)
        hr = EncodeValue(&w, &refs, *p.type.pointee, target, CallerIid(*p.type.pointee, args));
      continue;
    }
    hr = EncodeValue(&w, &refs, p.type, args[i + 1], nullptr);
  }
  if (FAILED(hr)) refs.Unwrite();  // nothing was sent
  if (SUCCEEDED(hr) && t_deferring != nullptr && TakesInValuesOnly(m)) {
    // A batch open on this thread takes the call: sent now, answered later.
    hr = DeferCall(c, m, w.buffer());
    return SetResult(m, result, hr);
  }
  std::string answer;
  if (SUCCEEDED(hr)) hr = c->Call(kCall, w.buffer(), &answer);
  if (FAILED(hr)) {
    ClearOuts(m, args);
    return SetResult(m, result, hr);
  }
  SetResult(m, result, ReadCallAnswer(m, args, c.get(), &refs, answer));
}

bool TakesInValuesOnly(const WireMethod& m) {
  if (m.result == &ffi_type_void) return false;
  for (const WireParam& p : m.params)
    if (p.out) return false;
  return true;
}

HRESULT ReadCallAnswer(const WireMethod& m, void** args, Connection* c, RefCodec* refs, const std::string& answer) {
  // The callee's [out] values travel whatever its result: a failure may
  // come with a reason in an [in, out] value.
  Reader r(answer.data(), answer.size());
  std::uint8_t parts = 0;
  HRESULT hr = S_OK;
  HRESULT step = S_OK;
  IErrorInfo* error = nullptr;
  AnswerValues values(m, args);
  if (!r.Get(&hr) || !r.Get(&parts) || (parts & ~(kOutValues | kErrorInfo))) step = BadData();
  if (SUCCEEDED(step) && (parts & kOutValues)) step = values.Read(&r, refs);
  if (SUCCEEDED(step) && (parts & kErrorInfo)) step = ReadErrorInfo(&r, &error);
  if (SUCCEEDED(step) && r.left()) step = BadData();
  if (FAILED(step)) {
    if (error) error->Release();
    ClearOuts(m, args);
    if (step == BadData()) {
      TraceRemoting("bad answer dropped the connection", static_cast<int>(c->peer().pid));
      c->Fail();
    }
    return step;
  }
  if (parts & kOutValues) values.Commit();
  else ClearOuts(m, args);
  // As between apartments: a failure leaves the callee's error object on
  // this thread (or none when it set none).
  if (m.result != &ffi_type_void && FAILED(hr)) SetErrorInfo(0, error);
  if (error) error->Release();
  return hr;
}

}  // namespace zyl::platform::remoting
