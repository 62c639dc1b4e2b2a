/*
 * Balances each successful CoInitializeEx, S_FALSE included, with one CoUninitialize.
 */
#include "central/common/co_init.h"

#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"

CCoInit::CCoInit(DWORD flags) : hr_(CoInitializeEx(nullptr, flags)) {}

CCoInit::~CCoInit() {
  if (SUCCEEDED(hr_)) CoUninitialize();
}
