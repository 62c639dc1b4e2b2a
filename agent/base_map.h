// CBaseMap: the ordered table of owned records keyed by name that the
// computer map and the type map share. Keys are ordered by their UTF-16 code
// units; with caseSensitiveKeys false every key is upper-cased before it is
// used. Every operation takes the agent lock; records handed out by find()
// are valid only while the caller holds it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "agent/agent_lock.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "platform/base/wide_string.h"

namespace zyl::agent {

template <class T>
class CBaseMap {
 public:
  CBaseMap() = default;
  virtual ~CBaseMap() = default;
  CBaseMap(const CBaseMap&) = delete;
  CBaseMap& operator=(const CBaseMap&) = delete;

  // E_FAIL when the key is present (the record is then dropped).
  virtual HRESULT insert(const WCHAR* key, std::unique_ptr<T> record) {
    AgentLockGuard guard(AgentLock());
    return m_entries.emplace(Key(key), std::move(record)).second ? S_OK : E_FAIL;
  }
  // Removes and deletes the record; S_FALSE when there was none.
  virtual HRESULT erase(const WCHAR* key) {
    AgentLockGuard guard(AgentLock());
    return m_entries.erase(Key(key)) ? S_OK : S_FALSE;
  }
  // A null key finds the first record in key order. HRESULT_FROM_WIN32(
  // ERROR_NOT_FOUND) when absent or the map is empty.
  virtual HRESULT find(const WCHAR* key, T** record) {
    AgentLockGuard guard(AgentLock());
    auto it = key ? m_entries.find(Key(key)) : m_entries.begin();
    if (it == m_entries.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    if (record) *record = it->second.get();
    return S_OK;
  }
  virtual HRESULT removeAll() {
    AgentLockGuard guard(AgentLock());
    m_entries.clear();
    return S_OK;
  }
  virtual size_t count() {
    AgentLockGuard guard(AgentLock());
    return m_entries.size();
  }
  // Empty when the map is empty.
  virtual std::u16string firstKey() {
    AgentLockGuard guard(AgentLock());
    return m_entries.empty() ? std::u16string() : m_entries.begin()->first;
  }
  virtual void Lock() { AgentLock().lock(); }
  virtual void Unlock() { AgentLock().unlock(); }

 protected:
  std::u16string Key(const WCHAR* key) const {
    std::u16string text(key ? key : u"");
    if (!m_caseSensitiveKeys && !text.empty()) CharUpperW(text.data());
    return text;
  }

  std::map<std::u16string, std::unique_ptr<T>> m_entries;
  bool m_caseSensitiveKeys = true;
};

}  // namespace zyl::agent
