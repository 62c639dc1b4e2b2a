#include "common/ipc/callback.h"

namespace zyl {

CCallback::~CCallback() = default;

void CCallback::fire(const void*, DWORD) {}

void CCallback::fireError(HRESULT) {}

}  // namespace zyl
