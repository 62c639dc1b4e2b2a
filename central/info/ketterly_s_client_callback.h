// CKetterlySClientCallback: one registration of a client-information change
// callback. Its address is the registration handle. The subscriber's read
// thread calls fire for each change message of group 1234 (the user's
// function then gets a fresh XML list) and fireError when the pipe broke
// (the user's function gets an "OnError" text). Owned by the subscriber's
// list from registration to unregistration.
#pragma once

#include "central/info/ketterly.h"
#include "common/ipc/callback.h"

namespace zyl::ketterly {

class CKetterlySClientCallback : public CCallback {
 public:
  CKetterlySClientCallback(KetterlyClientInfoChangedCallback function, void* context);
  ~CKetterlySClientCallback() override;
  void fire(const void* message, DWORD length) override;
  void fireError(HRESULT hr) override;
  // Hands the current list to the user's function (also the first delivery).
  void deliverList();

 private:
  KetterlyClientInfoChangedCallback m_function;
  void* m_context;
};

}  // namespace zyl::ketterly
