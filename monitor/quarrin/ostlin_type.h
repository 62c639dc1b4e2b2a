// COstlinType: the type server of the project objects ("OstlinProject").
// One discovery object per entry of the product's project list in the
// registry (one subkey per project, named by its DSN; its string values
// become the object's Data), published when the agent starts the type;
// entries whose project file is confirmed gone from this computer are
// pruned from the list and from the discovery objects. Entries on other
// computers or shares are never deleted here: a share that is down is no
// proof that the project has gone.
//
// talkByBSTR answers the commands that the agent and the shell extension
// send to the type server (see talkByBSTR below).
//
// No state: every operation works on the registry and on the discovery
// library. Threads: any thread in a COM apartment.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace quarrin {

inline constexpr const WCHAR* kProjectListKey =
    u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\STORAGE\\PROJECTLIST";
inline constexpr const WCHAR* kProjectTypeName = u"OstlinProject";
inline constexpr const WCHAR* kProjectTypeRegistration =
    u"<RegisterType><Name>OstlinProject</Name><Method>C-DLL</Method><DLL>Quarrin.dll</DLL>"
    u"<StayResident>YES</StayResident><FileExtension>*.qpj</FileExtension><FileField>UncPath</"
    u"FileField>"
    u"<Icon>Quorvel.exe,0</Icon></RegisterType>";
inline constexpr const WCHAR* kReleaseKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\DREVKA\\OSTLIN";

// What is known of a project file.
enum class ProjectFile { kPresent, kConfirmedMissing, kUnknown };
// Present when the file is there; confirmed missing only for a path on
// this computer's own file system (not a UNC path) whose file or folder the
// file system reports as not found; unknown otherwise (another computer,
// a share, an access error).
ProjectFile CheckProjectFile(const std::u16string& path);

// Whether `path` is, character for character, the FullPath or the UncPath
// of an entry of the project list.
bool IsListedProjectPath(const std::u16string& path);

// "0x..." hexadecimal, else decimal; reading stops at the first other
// character (an object id, a window id).
ULONGLONG ReadUnsigned(std::u16string_view text);

class COstlinType {
 public:
  HRESULT talkByBSTR(const WCHAR* command, BSTR* reply);

  HRESULT onStartup();
  void refresh(const WCHAR* dsn);
  HRESULT checkMyProject(const WCHAR* dsn);
  HRESULT findObjectByDSN(const WCHAR* computer, const WCHAR* dsn, LONG* id);
  HRESULT removeProject(const WCHAR* dsn);
  HRESULT getFileNameOfObject(const WCHAR* fq_name, BSTR* reply);
  // The entry's string values as "<Data>...</Data>" (values escaped); its
  // "State" value is reset to the empty text first.
  HRESULT readProjectData(DWORD index, const WCHAR* root, std::u16string* dsn, std::u16string* xml);
  void deleteProjectEntry(const WCHAR* dsn);
};

// The type registration of the setup: registers (install) or removes the
// type when the installed release allows it; always 0.
HRESULT InstallProjectType(bool install);

}  // namespace quarrin
