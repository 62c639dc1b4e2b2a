/*
 * Keeps the process-wide tables of providers and their connection states and serves the COM calls
 * that change them. RegisterProvider gives an object a cookie and an empty entry; Add, Remove and
 * Update all run through Apply, which finds that entry by the cookie. A change is made under the
 * tables' lock, and Report calls the module's hook only after the lock is released, because the
 * hook may read the counts back with CountASConnections, which takes the same lock.
 */
#include "redundancy/control/as_connection_watch.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"

namespace zyl::redundancy {
namespace {

// names and contents change together: a registered cookie has one entry in each, and an empty
// contents entry is enough to make the cookie known to Apply.
struct Tables {
  std::mutex lock;
  std::map<std::u16string, LONG> names;
  std::map<LONG, std::map<std::u16string, LONG>> contents;
  LONG next_cookie = 0;
  ASReportFunction report = nullptr;
  void* report_context = nullptr;
  ASTraceFunction trace = nullptr;
  void* trace_context = nullptr;
};

Tables& TheTables() {
  static Tables* tables = new Tables;  // lives as long as the process
  return *tables;
}

// A hook of the tables (function and context), read under their lock and
// called outside it.
template <typename Fn>
std::pair<Fn, void*> Hook(Fn Tables::*function, void* Tables::*context) {
  // Function and context are copied in one lock section, so a new function is not paired with an
  // old context.
  Tables& t = TheTables();
  std::lock_guard hold(t.lock);
  return {t.*function, t.*context};
}

void Report() {
  const auto [report, context] = Hook(&Tables::report, &Tables::report_context);
  if (report != nullptr) report(context);
}

void TraceRefusal(const std::string& line) {
  const auto [trace, context] = Hook(&Tables::trace, &Tables::trace_context);
  if (trace != nullptr) trace(context, line);
}

// The number of elements of a one-dimensional array; -1 for another shape.
LONG ElementCount(SAFEARRAY* array) {
  if (array == nullptr || SafeArrayGetDim(array) != 1) return -1;
  LONG low = 0, high = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &low)) || FAILED(SafeArrayGetUBound(array, 1, &high)))
    return -1;
  // The difference is taken in 64 bits because the bounds can span more than a LONG: 0 to -1 gives
  // 0, an empty array, while -2147483648 to 2147483647 gives 4294967296 and so -1.
  const long long count = static_cast<long long>(high) - low + 1;
  return count < 0 || count > 0x7FFFFFFF ? -1 : static_cast<LONG>(count);
}

// An array of names or states that one call may carry; traced when not.
bool AcceptedArray(const char* method, const char* what, SAFEARRAY* array) {
  const LONG count = ElementCount(array);
  if (count >= 0 && count <= kMaxConnectionsPerCall) return true;
  char line[160];
  if (count < 0) {
    std::snprintf(line, sizeof line,
                  "ASConnectionWatch::%s - %s not a one-dimensional array: E_INVALIDARG", method,
                  what);
  } else {
    std::snprintf(
        line, sizeof line,
        "ASConnectionWatch::%s - %s array of %ld elements refused (at most %ld): E_INVALIDARG",
        method, what, static_cast<long>(count), static_cast<long>(kMaxConnectionsPerCall));
  }
  TraceRefusal(line);
  return false;
}

// The order of the names must match the enumerators of Change, whose value is the index.
const char* MethodName(int change) {
  static const char* const kNames[] = {"Add", "Remove", "Update"};
  return kNames[change];
}

std::u16string Text(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

// The elements of a one-dimensional array, in order.
template <typename T>
bool Elements(SAFEARRAY* array, std::vector<T>* out) {
  if (array == nullptr || SafeArrayGetDim(array) != 1) return false;
  LONG low = 0, high = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &low)) || FAILED(SafeArrayGetUBound(array, 1, &high))) return false;
  for (LONG i = low; i <= high; ++i) {
    T value{};
    // For BSTR elements SafeArrayGetElement hands out a copy, so the caller must free what is in
    // out, also after false, when the elements read so far stay in it.
    if (FAILED(SafeArrayGetElement(array, &i, &value))) return false;
    out->push_back(value);
  }
  return true;
}

}  // namespace

ASCounts CountASConnections() {
  Tables& t = TheTables();
  std::lock_guard hold(t.lock);
  ASCounts counts;
  for (const auto& [cookie, connections] : t.contents) {
    // One connection with state 0 keeps its provider from counting, yet the good connections
    // beside it still count: states 1, 0, 1 give good 2 and no provider.
    bool reporting = !connections.empty();
    for (const auto& [name, state] : connections) {
      if (state == 0) reporting = false;
      if (state == 1) ++counts.good;
    }
    if (reporting) ++counts.providers;
  }
  return counts;
}

void SetASReport(ASReportFunction report, void* context) {
  Tables& t = TheTables();
  std::lock_guard hold(t.lock);
  t.report = report;
  t.report_context = context;
}

void SetASTrace(ASTraceFunction trace, void* context) {
  Tables& t = TheTables();
  std::lock_guard hold(t.lock);
  t.trace = trace;
  t.trace_context = context;
}

void CASConnectionWatch::FinalRelease() {
  if (has_provider_) UnregisterProvider(cookie_);
}

STDMETHODIMP CASConnectionWatch::RegisterProvider(BSTR name, LONG* cookie) {
  if (has_provider_) return E_FAIL;
  if (cookie == nullptr) return E_POINTER;
  if (name == nullptr) return E_INVALIDARG;
  Tables& t = TheTables();
  std::lock_guard hold(t.lock);
  const std::u16string text = Text(name);
  if (t.names.count(text) != 0) return E_INVALIDARG;
  const LONG given = t.next_cookie++;
  t.names[text] = given;
  t.contents[given];
  cookie_ = given;
  // 0 is a valid cookie, the first one given, so has_provider_ and not cookie_ tells whether the
  // object holds a provider.
  has_provider_ = true;
  *cookie = given;
  return S_OK;
}

STDMETHODIMP CASConnectionWatch::UnregisterProvider(LONG cookie) {
  if (!has_provider_ || cookie != cookie_) return E_INVALIDARG;
  bool found = false;
  {
    Tables& t = TheTables();
    std::lock_guard hold(t.lock);
    for (auto it = t.names.begin(); it != t.names.end(); ++it) {
      if (it->second == cookie) {
        t.names.erase(it);
        found = true;
        break;
      }
    }
    t.contents.erase(cookie);
  }
  has_provider_ = false;
  Report();
  return found ? S_OK : E_INVALIDARG;
}

// Takes either one name or an array of names. One name succeeds or fails through the return value;
// in an array each name is applied on its own, errors gets one code per name, and S_FALSE says
// that at least one was refused.
HRESULT CASConnectionWatch::Apply(Change change, LONG cookie, const VARIANT& names, const VARIANT* states,
                                  VARIANT* errors) {
  if (errors != nullptr) {
    VariantInit(errors);
    V_VT(errors) = VT_ERROR;
    errors->scode = DISP_E_PARAMNOTFOUND;
  }
  // Arrays beyond the bound are refused before anything is read from them.
  const char* method = MethodName(static_cast<int>(change));
  // AcceptedArray traces through Hook, which takes the tables' lock, so both array checks must
  // come before that lock is taken below.
  if (V_VT(&names) == (VT_ARRAY | VT_BSTR) && !AcceptedArray(method, "names", names.parray))
    return E_INVALIDARG;
  // states is null for Add and Remove, so the kind of change is tested first.
  if (change == Change::kUpdate && V_VT(states) == (VT_ARRAY | VT_I4) &&
      !AcceptedArray(method, "states", states->parray))
    return E_INVALIDARG;
  HRESULT result = S_OK;
  {
    Tables& t = TheTables();
    std::lock_guard hold(t.lock);
    auto contents = t.contents.find(cookie);
    if (contents == t.contents.end()) return E_INVALIDARG;
    auto& connections = contents->second;
    // One name: the change or E_INVALIDARG.
    auto one = [&](const std::u16string& name, LONG state) -> HRESULT {
      const bool present = connections.count(name) != 0;
      switch (change) {
        case Change::kAdd:
          if (present) return E_INVALIDARG;
          connections[name] = 0;
          return S_OK;
        case Change::kRemove:
          if (!present) return E_INVALIDARG;
          connections.erase(name);
          return S_OK;
        case Change::kUpdate:
          if (!present) return E_INVALIDARG;
          connections[name] = state;
          return S_OK;
      }
      return E_INVALIDARG;
    };
    if (V_VT(&names) == VT_BSTR) {
      LONG state = 0;
      if (change == Change::kUpdate) {
        if (V_VT(states) != VT_I4) return E_INVALIDARG;
        state = states->lVal;
      }
      result = one(Text(names.bstrVal), state);
    } else if (V_VT(&names) == (VT_ARRAY | VT_BSTR)) {
      std::vector<BSTR> list;
      std::vector<LONG> values;
      if (!Elements(names.parray, &list)) {
        for (BSTR name : list) SysFreeString(name);
        return E_INVALIDARG;
      }
      bool ok = true;
      if (change == Change::kUpdate) {
        ok = V_VT(states) == (VT_ARRAY | VT_I4) && Elements(states->parray, &values) && values.size() == list.size();
      }
      if (!ok) {
        for (BSTR name : list) SysFreeString(name);
        return E_INVALIDARG;
      }
      // The codes are indexed from 0 whatever the lower bound of the names: names 1 to 3 get codes
      // 0 to 2.
      SAFEARRAY* codes = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(list.size()));
      for (size_t i = 0; i < list.size(); ++i) {
        LONG code = one(Text(list[i]), change == Change::kUpdate ? values[i] : 0);
        // A refused name does not undo the others: adding A, A to an entry without A stores it
        // once and gives the codes S_OK and E_INVALIDARG and the result S_FALSE.
        if (code != S_OK) result = S_FALSE;
        LONG index = static_cast<LONG>(i);
        if (codes != nullptr) SafeArrayPutElement(codes, &index, &code);
        SysFreeString(list[i]);
      }
      // The caller owns the codes array from here; without an errors argument it is destroyed.
      if (errors != nullptr && codes != nullptr) {
        V_VT(errors) = VT_ARRAY | VT_I4;
        errors->parray = codes;
      } else if (codes != nullptr) {
        SafeArrayDestroy(codes);
      }
    } else {
      return E_INVALIDARG;
    }
  }
  // S_FALSE is not negative, so a partly applied array is reported as well, while a refused single
  // name, which changes nothing, is not.
  if (result >= 0) Report();
  return result;
}

STDMETHODIMP CASConnectionWatch::Add(LONG cookie, VARIANT names, VARIANT* errors) {
  return Apply(Change::kAdd, cookie, names, nullptr, errors);
}

STDMETHODIMP CASConnectionWatch::Remove(LONG cookie, VARIANT names, VARIANT* errors) {
  return Apply(Change::kRemove, cookie, names, nullptr, errors);
}

STDMETHODIMP CASConnectionWatch::Update(LONG cookie, VARIANT names, VARIANT states, VARIANT* errors) {
  return Apply(Change::kUpdate, cookie, names, &states, errors);
}

}  // namespace zyl::redundancy
