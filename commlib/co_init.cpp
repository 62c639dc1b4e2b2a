/*
 * Stores EnterCom's result so the destructor leaves only after successful entry.
 */
#include "commlib/co_init.h"

#include "common/com_entry.h"

CCoInit::CCoInit(DWORD co_init) : m_hr(zyl::EnterCom(co_init)) {}

CCoInit::~CCoInit() {
  if (SUCCEEDED(m_hr)) zyl::LeaveCom();
}
