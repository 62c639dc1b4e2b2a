// Binds the platform's cryptography library ("bcrypt.dll") at run time: the
// thirteen entry points the cryptography wrapper calls, and a status that
// says whether all of them were found.
//
// Status: kNotInitialized until Initialize ran, then 0 (ready), 1114
// (ERROR_DLL_INIT_FAILED: the library did not load) or 127
// (ERROR_PROC_NOT_FOUND: an entry point is missing).
//
// Owned by value by CBCryptApi, initialised once in its constructor; after
// that the entry points are read-only and any thread may call through them.
#pragma once

#include "common/security/dll_module_wrapper.h"
#include "platform/base/errors.h"
#include "platform/crypto/bcrypt.h"

namespace zyl::tcp {

class CBCRyptDLL : public CDLLModuleWrapper {
 public:
  static constexpr DWORD kNotInitialized = 0xFFFFFFFFu;
  static constexpr DWORD kLoadFailed = 1114;
  static constexpr DWORD kEntryPointMissing = 127;

  CBCRyptDLL() = default;
  ~CBCRyptDLL() override;

  bool Load(const WCHAR* library_name) override;
  // Loads "bcrypt.dll" and sets the status.
  void Initialize();
  DWORD GetStatus() const { return m_status; }
  bool IsReady() const { return m_status == 0; }

  decltype(&::BCryptOpenAlgorithmProvider) BCryptOpenAlgorithmProvider = nullptr;
  decltype(&::BCryptCloseAlgorithmProvider) BCryptCloseAlgorithmProvider = nullptr;
  decltype(&::BCryptGetProperty) BCryptGetProperty = nullptr;
  decltype(&::BCryptSetProperty) BCryptSetProperty = nullptr;
  decltype(&::BCryptCreateHash) BCryptCreateHash = nullptr;
  decltype(&::BCryptHashData) BCryptHashData = nullptr;
  decltype(&::BCryptDestroyHash) BCryptDestroyHash = nullptr;
  decltype(&::BCryptFinishHash) BCryptFinishHash = nullptr;
  decltype(&::BCryptGenRandom) BCryptGenRandom = nullptr;
  decltype(&::BCryptGenerateSymmetricKey) BCryptGenerateSymmetricKey = nullptr;
  decltype(&::BCryptDestroyKey) BCryptDestroyKey = nullptr;
  decltype(&::BCryptEncrypt) BCryptEncrypt = nullptr;
  decltype(&::BCryptDecrypt) BCryptDecrypt = nullptr;

 private:
  void ClearEntryPoints();
  DWORD m_status = kNotInitialized;
  HRESULT m_result = S_OK;  // of the last Load
};

}  // namespace zyl::tcp
