#include "distribution/config/dc_map.h"

#include "platform/base/errors.h"
#include "platform/base/wide_string.h"
#include "platform/oleaut/bstr.h"

namespace zyl::mirrick {
namespace {

std::u16string Upper(BSTR text) {
  std::u16string s(text == nullptr ? u"" : text, SysStringLen(text));
  for (char16_t& c : s) c = towupper(c);
  return s;
}

bool Empty(BSTR text) { return text == nullptr || SysStringLen(text) == 0; }

}  // namespace

STDMETHODIMP CCDCMap::RemoveAll() {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.clear();
  index_.clear();
  return S_OK;
}

STDMETHODIMP CCDCMap::RemoveKey(BSTR key, LONG* removed) {
  if (Empty(key) || removed == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = index_.find(Upper(key));
  *removed = 0;
  if (it == index_.end()) return S_OK;
  const size_t at = it->second;
  index_.erase(it);
  if (at + 1 != entries_.size()) {
    entries_[at] = std::move(entries_.back());
    index_[entries_[at].first] = at;
  }
  entries_.pop_back();
  *removed = 1;
  return S_OK;
}

STDMETHODIMP CCDCMap::GetCount(INT* count) {
  if (count == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> hold(lock_);
  *count = static_cast<INT>(entries_.size());
  return S_OK;
}

STDMETHODIMP CCDCMap::Lookup(BSTR key, BSTR* value, LONG* found) {
  if (Empty(key) || value == nullptr || found == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = index_.find(Upper(key));
  if (it == index_.end()) {
    *found = 0;
    return S_OK;
  }
  const std::u16string& text = entries_[it->second].second;
  BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (copy == nullptr) return E_OUTOFMEMORY;
  *value = copy;
  *found = 1;
  return S_OK;
}

STDMETHODIMP CCDCMap::SetAt(BSTR key, BSTR value) {
  if (Empty(key) || value == nullptr) return E_INVALIDARG;
  std::u16string k = Upper(key);
  std::u16string v = Upper(value);
  std::lock_guard<std::mutex> hold(lock_);
  auto it = index_.find(k);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(v);
    return S_OK;
  }
  // Positions are 32-bit: the map holds at most LONG's range of entries.
  if (entries_.size() >= 0x7FFFFFFE) return E_OUTOFMEMORY;
  index_.emplace(k, entries_.size());
  entries_.emplace_back(std::move(k), std::move(v));
  return S_OK;
}

STDMETHODIMP CCDCMap::GetStartPosition(LONG* position) {
  if (position == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> hold(lock_);
  *position = entries_.empty() ? 0 : 1;
  return S_OK;
}

STDMETHODIMP CCDCMap::GetNextAssoc(LONG* position, BSTR* key, BSTR* value) {
  if (position == nullptr || key == nullptr || value == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> hold(lock_);
  if (*position == 0) return S_OK;
  if (*position < 0 || static_cast<size_t>(*position) > entries_.size()) {
    *position = 0;
    return S_OK;
  }
  const auto& entry = entries_[static_cast<size_t>(*position) - 1];
  BSTR k = SysAllocStringLen(entry.first.data(), static_cast<UINT>(entry.first.size()));
  BSTR v = SysAllocStringLen(entry.second.data(), static_cast<UINT>(entry.second.size()));
  if (k == nullptr || v == nullptr) {
    SysFreeString(k);
    SysFreeString(v);
    return E_OUTOFMEMORY;
  }
  *key = k;
  *value = v;
  *position = static_cast<size_t>(*position) < entries_.size() ? *position + 1 : 0;
  return S_OK;
}

}  // namespace zyl::mirrick
