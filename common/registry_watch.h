// zyl::CRegistryWatch: tells a component once that something below a
// registry key changed (in any process of the instance).
//
// The watch opens the key with KEY_NOTIFY at construction. Start arms it:
// a change notification on the whole subtree (value changes) sets an
// auto-reset event, and a registered wait runs WaitCallback on its own
// thread, which calls the component's callback with its user data, unless
// the watch was stopped. One-shot: after one callback the watch fires no
// more until ReStart (called from another thread than the callback, for
// example after the callback posted a message to the component's thread).
// Stop waits until a running callback has returned, so Stop, ReStart and
// the destructor must not be called from inside the callback.
//
// One thread at a time arms, re-arms and stops a watch. Not copyable: the
// key, event and wait registration belong to this object.
#pragma once

#include <atomic>

#include "platform/base/types.h"

namespace zyl {

class CRegistryWatch {
 public:
  using Callback = void (*)(void* user_data);

  CRegistryWatch(HKEY root, LPCWSTR path, void* user_data, Callback callback);
  virtual ~CRegistryWatch();
  CRegistryWatch(const CRegistryWatch&) = delete;
  CRegistryWatch& operator=(const CRegistryWatch&) = delete;

  // Arms the watch once; false when the key did not open, the watch is
  // armed already, there is no callback, or arming failed (traced).
  bool Start();
  void Stop();
  bool ReStart();

 private:
  static void WaitCallback(void* context, BOOLEAN timed_out);

  HKEY m_key;
  WCHAR m_displayName[512];
  HANDLE m_changeEvent;
  HANDLE m_waitHandle;
  std::atomic<bool> m_stopped;
  void* m_userData;
  Callback m_callback;
};

}  // namespace zyl
