// zyl::QvDTraceHelper: static trace helpers for components that have no
// diagnosis object of their own. Every line is traced through this library's
// diagnosis object, under the module name "Hollin", and passes that module's
// masks; the caller gives the level bits. The helpers test the masks before
// formatting, format into a buffer local to the call (any thread), and hand
// the text on literally (a '%' in the result is never read as a format).
// A formatted text longer than 4086 characters is dropped.
#pragma once

#include <cstdarg>

#include "platform/base/types.h"

namespace zyl {

class QvDTraceHelper {
 public:
  QvDTraceHelper() {}
  QvDTraceHelper(const QvDTraceHelper&) {}
  QvDTraceHelper& operator=(const QvDTraceHelper&) { return *this; }
  virtual ~QvDTraceHelper();

  static void logError(DWORD level, const WCHAR* format, ...);
  static void logWarning(DWORD level, const WCHAR* format, ...);
  static void logDebug(DWORD level, const WCHAR* format, ...);
  // Sends `text` to the debugger output as one line (a line feed is added
  // unless it ends with one; text without one is cut to 4093 characters).
  static void toOutputDebug(const WCHAR* text);

 protected:
  static void logArgList(DWORD type, DWORD level, const WCHAR* format, va_list args);
};

}  // namespace zyl
