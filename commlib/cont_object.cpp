#include "commlib/cont_object.h"

CContObject::~CContObject() = default;

int CContObject::Compare(const CContObject*) const { return 0; }

int CContObject::CompareEx(const CContObject* other, int) const { return Compare(other); }

int CContObject::IsA() const { return 0; }
