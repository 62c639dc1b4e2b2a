// The class table of COM server programs.
#include "platform/comkit/local_server.h"

#include <strings.h>

#include "platform/apartment/activation.h"
#include "platform/base/errors.h"
#include "platform/base/executable_path.h"
#include "platform/base/utf.h"

namespace zyl::com {

LocalServer::LocalServer(std::span<const ClassEntry> classes, const TypeLibrary* type_lib,
                         const AppIdRegistration* app_id)
    : classes_(classes), type_lib_(type_lib), app_id_(app_id) {
  module_.SetLastUnlockHandler([this] {
    std::lock_guard<std::mutex> guard(unused_lock_);
    if (ends_when_unused_ && !told_to_end_) {
      EndIfStillUnusedLocked();
      return;
    }
    // Ending: who asks from now on is refused, and reaches the next server.
    if (ends_when_unused_) CoSuspendClassObjects();
    unused_ = true;
    unused_changed_.notify_all();
  });
}

void LocalServer::EndIfStillUnusedLocked() {
  // Who asks from now on is refused, and reaches the next server. A
  // request that found the class objects still offered may have made its
  // object after the count fell to 0 and before they were suspended: that
  // object is handed out, so the server goes on serving it.
  CoSuspendClassObjects();
  if (module_.LockCount() != 0) {
    CoResumeClassObjects();
    return;
  }
  unused_ = true;
  unused_changed_.notify_all();
}

bool LocalServer::HasSwitch(int argc, const char* const* argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg != nullptr && (arg[0] == '-' || arg[0] == '/') && strcasecmp(arg + 1, name) == 0)
      return true;
  }
  return false;
}

HRESULT LocalServer::RegisterServer() {
  std::u16string path;
  if (!zyl::platform::Utf8ToUtf16(zyl::platform::ExecutablePath(), &path) || path.empty())
    return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
  return RegisterServer(path);
}

HRESULT LocalServer::RegisterServer(const std::u16string& program_path) {
  HRESULT hr = S_OK;
  if (app_id_ != nullptr) hr = RegisterAppId(*app_id_);
  for (const ClassEntry& entry : classes_) {
    if (FAILED(hr)) break;
    hr = RegisterComClass(entry.registration, ServerKind::kLocal, program_path);
  }
  if (SUCCEEDED(hr) && type_lib_ != nullptr && type_lib_->file != nullptr)
    hr = RegisterTypeLibrary(*type_lib_);
  if (FAILED(hr)) UnregisterServer();
  return hr;
}

HRESULT LocalServer::UnregisterServer() {
  HRESULT hr = S_OK;
  auto keep_first = [&hr](HRESULT step) {
    if (FAILED(step) && SUCCEEDED(hr)) hr = step;
  };
  for (const ClassEntry& entry : classes_) keep_first(UnregisterComClass(entry.registration));
  if (app_id_ != nullptr) keep_first(UnregisterAppId(*app_id_));
  if (type_lib_ != nullptr && type_lib_->file != nullptr) {
    HRESULT step = UnregisterTypeLibrary(*type_lib_);
    // A library that was never registered is nothing to undo.
    if (step != TYPE_E_REGISTRYACCESS) keep_first(step);
  }
  return hr;
}

HRESULT LocalServer::RegisterClassObjects(DWORD context) {
  // A server started by activation ends when its clients are gone.
  zyl::platform::SetLocalServerEndHandler([this] {
    {
      std::lock_guard<std::mutex> guard(unused_lock_);
      told_to_end_ = true;
    }
    module_.EndWithoutClients();
  });
  for (const ClassEntry& entry : classes_) {
    if (entry.registration.clsid == nullptr) continue;
    ClassFactory* factory = ClassFactory::New(&module_, entry.create, false);
    if (factory == nullptr) {
      RevokeClassObjects();
      return E_OUTOFMEMORY;
    }
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(*entry.registration.clsid, factory, context,
                                       REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    factory->Release();  // COM holds it while registered
    if (FAILED(hr)) {
      RevokeClassObjects();
      return hr;
    }
    cookies_.push_back(cookie);
  }
  HRESULT hr = CoResumeClassObjects();
  if (FAILED(hr)) RevokeClassObjects();
  return hr;
}

void LocalServer::RevokeClassObjects() {
  if (!cookies_.empty()) zyl::platform::SetLocalServerEndHandler(nullptr);
  for (DWORD cookie : cookies_) CoRevokeClassObject(cookie);
  cookies_.clear();
}

bool LocalServer::WaitUntilUnused(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> guard(unused_lock_);
  if (!ends_when_unused_) {
    ends_when_unused_ = true;
    if (told_to_end_) {
      CoSuspendClassObjects();
    } else if (unused_) {
      // Its last object went before the wait: it ends now, unless a client
      // has been handed an object again since.
      unused_ = false;
      EndIfStillUnusedLocked();
    }
  }
  return unused_changed_.wait_for(guard, bound, [this] { return unused_; });
}

}  // namespace zyl::com
