// A library whose only content is a string table.
#include "platform/module/string_resource.h"

ZYL_STRING_TABLE_BEGIN
ZYL_STRING(1, u"library one")
ZYL_STRING(7, u"x")
ZYL_STRING(65535, u"Gr\u00fc\u00dfe \u20ac")
ZYL_STRING(9, u"")
ZYL_STRING_TABLE_END
