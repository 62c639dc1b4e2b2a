/*
 * Sorts a path by its first characters: two separators pass through unchanged, a drive letter or a
 * relative path fails, and a path with one leading slash is made canonical and looked up among the
 * network mounts. Each outcome is traced once, failures through Fail, and the result stays empty
 * on failure.
 */
#include "distribution/config/unc_path.h"

#include <vector>

#include "common/base/diagnosis_base.h"
#include "distribution/config/mirrick_diagnosis.h"
#include "platform/base/errors.h"
#include "platform/files/path_map.h"
#include "platform/files/universal_name.h"

namespace zyl::mirrick {
namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

HRESULT Fail(const std::u16string& path, HRESULT hr) {
  MIRRICK_TRACE(kTraceWarning, kLevelCalls, u"CDistribConfig::ConvertToUNCPath - %s => 0x%08X", path.c_str(),
                static_cast<unsigned>(hr));
  return hr;
}

}  // namespace

HRESULT ConvertToUncPath(const std::u16string& path, std::u16string* unc) {
  unc->clear();
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    *unc = path;
  } else if (path.size() >= 2 && path[1] == u':') {
    return Fail(path, E_FAIL);
  } else if (path.empty() || path[0] != u'/') {
    return Fail(path, E_FAIL);
  } else {
    std::u16string canonical;
    // The error is read before Fail runs, so tracing cannot overwrite it.
    if (!zyl::platform::CanonicalPath(path, &canonical)) return Fail(path, HRESULT_FROM_WIN32(GetLastError()));
    std::vector<unsigned char> buffer(1024);
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD status = WNetGetUniversalNameW(canonical.c_str(), UNIVERSAL_NAME_INFO_LEVEL, buffer.data(), &size);
    // The call has put the size it needs into size, so one retry with that many bytes is enough.
    if (status == ERROR_MORE_DATA) {
      buffer.resize(size);
      status = WNetGetUniversalNameW(canonical.c_str(), UNIVERSAL_NAME_INFO_LEVEL, buffer.data(), &size);
    }
    // The name points into the buffer and is copied out before the buffer goes.
    // ERROR_NOT_CONNECTED means no network mount, so the canonical path is the answer.
    if (status == NO_ERROR) {
      *unc = reinterpret_cast<UNIVERSAL_NAME_INFOW*>(buffer.data())->lpUniversalName;
    } else if (status == ERROR_NOT_CONNECTED) {
      *unc = canonical;
    } else {
      return Fail(path, HRESULT_FROM_WIN32(status));
    }
  }
  MIRRICK_TRACE(kTraceInfo, kLevelCalls, u"CDistribConfig::ConvertToUNCPath - %s => %s", path.c_str(), unc->c_str());
  return S_OK;
}

}  // namespace zyl::mirrick
