/*
 * Binds bcrypt.dll at run time: the class's function pointers are filled by name lookup, and the
 * outcome is kept in m_status. Initialize calls Load, which clears the pointers, loads the module
 * and looks up each name, then turns the result into a status. A pointer is null until its lookup
 * succeeds, and again once the object is destroyed.
 */
#include "transport/tcp/security/bcrypt_dll.h"

namespace zyl::tcp {

namespace {
// Writes the pointer even when the lookup gave null, so a missing entry point reads as null and
// the result tells the caller about it.
template <typename Fn>
bool BindTo(Fn* target, FARPROC proc) {
  *target = reinterpret_cast<Fn>(proc);
  return proc != nullptr;
}
}  // namespace

CBCRyptDLL::~CBCRyptDLL() { ClearEntryPoints(); }

void CBCRyptDLL::ClearEntryPoints() {
  BCryptOpenAlgorithmProvider = nullptr;
  BCryptCloseAlgorithmProvider = nullptr;
  BCryptGetProperty = nullptr;
  BCryptSetProperty = nullptr;
  BCryptCreateHash = nullptr;
  BCryptHashData = nullptr;
  BCryptDestroyHash = nullptr;
  BCryptFinishHash = nullptr;
  BCryptGenRandom = nullptr;
  BCryptGenerateSymmetricKey = nullptr;
  BCryptDestroyKey = nullptr;
  BCryptEncrypt = nullptr;
  BCryptDecrypt = nullptr;
}

bool CBCRyptDLL::Load(const WCHAR* library_name) {
  // Clearing comes first so that a failed LoadModule leaves null pointers, not those of an earlier
  // load.
  ClearEntryPoints();
  if (!LoadModule(library_name)) return false;
  // Every lookup runs, so that all entry points that exist are bound.
  bool all = true;
  all &= BindTo(&BCryptOpenAlgorithmProvider, Bind("BCryptOpenAlgorithmProvider"));
  all &= BindTo(&BCryptCloseAlgorithmProvider, Bind("BCryptCloseAlgorithmProvider"));
  all &= BindTo(&BCryptGetProperty, Bind("BCryptGetProperty"));
  all &= BindTo(&BCryptSetProperty, Bind("BCryptSetProperty"));
  all &= BindTo(&BCryptCreateHash, Bind("BCryptCreateHash"));
  all &= BindTo(&BCryptHashData, Bind("BCryptHashData"));
  all &= BindTo(&BCryptDestroyHash, Bind("BCryptDestroyHash"));
  all &= BindTo(&BCryptFinishHash, Bind("BCryptFinishHash"));
  all &= BindTo(&BCryptGenRandom, Bind("BCryptGenRandom"));
  all &= BindTo(&BCryptGenerateSymmetricKey, Bind("BCryptGenerateSymmetricKey"));
  all &= BindTo(&BCryptDestroyKey, Bind("BCryptDestroyKey"));
  all &= BindTo(&BCryptEncrypt, Bind("BCryptEncrypt"));
  all &= BindTo(&BCryptDecrypt, Bind("BCryptDecrypt"));
  return all;
}

void CBCRyptDLL::Initialize() {
  const bool all = Load(u"bcrypt.dll");
  // Load returns false for two causes, and IsLoaded tells them apart. With 12 of the 13 names
  // found, the module is loaded but `all` is false, which gives kEntryPointMissing while the 12
  // pointers stay bound.
  if (!IsLoaded()) {
    m_status = kLoadFailed;
  } else {
    m_status = all ? 0 : kEntryPointMissing;
  }
}

}  // namespace zyl::tcp
