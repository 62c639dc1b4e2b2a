#include "common/security/bcrypt_dll.h"

namespace zyl::tcp {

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
  ClearEntryPoints();
  using zyl::platform::RequiredEntry;
  const zyl::platform::LibraryEntryPoint entries[] = {
      RequiredEntry("BCryptOpenAlgorithmProvider", &BCryptOpenAlgorithmProvider),
      RequiredEntry("BCryptCloseAlgorithmProvider", &BCryptCloseAlgorithmProvider),
      RequiredEntry("BCryptGetProperty", &BCryptGetProperty),
      RequiredEntry("BCryptSetProperty", &BCryptSetProperty),
      RequiredEntry("BCryptCreateHash", &BCryptCreateHash),
      RequiredEntry("BCryptHashData", &BCryptHashData),
      RequiredEntry("BCryptDestroyHash", &BCryptDestroyHash),
      RequiredEntry("BCryptFinishHash", &BCryptFinishHash),
      RequiredEntry("BCryptGenRandom", &BCryptGenRandom),
      RequiredEntry("BCryptGenerateSymmetricKey", &BCryptGenerateSymmetricKey),
      RequiredEntry("BCryptDestroyKey", &BCryptDestroyKey),
      RequiredEntry("BCryptEncrypt", &BCryptEncrypt),
      RequiredEntry("BCryptDecrypt", &BCryptDecrypt),
  };
  m_result = BindModule(library_name, entries);
  return SUCCEEDED(m_result);
}

void CBCRyptDLL::Initialize() {
  if (Load(u"bcrypt.dll")) {
    m_status = 0;
  } else {
    m_status = m_result == HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) ? kEntryPointMissing : kLoadFailed;
  }
}

}  // namespace zyl::tcp
