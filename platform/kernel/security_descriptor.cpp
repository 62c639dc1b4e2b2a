/*
 * Translates Windows security descriptors, access lists and SIDs into Unix ownership, mode bits
 * and POSIX access lists, and implements the Win32 calls that build and read them. Descriptors
 * come in two forms, absolute (pointers) and self-relative (offsets); ReadSd turns either into an
 * SdView, which the readers here work from, while the setters take the absolute form only. SDDL
 * text runs through ParseSddl into a ParsedSd and is then laid out as one self-relative block.
 * ApplyObjectSecurity is the way to a file: Resolve maps each SID to a user, a group or "other",
 * and the ACEs become permissions in the order they stand.
 */
#include "platform/kernel/security_descriptor.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/base/utf.h"

namespace zyl::platform {
namespace {

// Bounds a SID to 8 + 4 * 15 = 68 bytes, so its length fits an ACE's 16-bit size with plenty of
// room.
constexpr BYTE kMaxSubAuthorities = 15;

// A SID as bytes (the documented layout), built and compared in one place.
using SidBytes = std::vector<BYTE>;

// The authority is stored as six bytes, highest first, while the sub-authorities keep the
// machine's byte order. S-1-5-32-544 gives 8 + 4 * 2 = 16 bytes: revision 1, count 2, authority 0
// 0 0 0 0 5, then the two DWORDs 32 and 544.
SidBytes MakeSid(uint64_t authority, std::span<const DWORD> subs) {
  SidBytes b(8 + 4 * subs.size());
  b[0] = 1;
  b[1] = static_cast<BYTE>(subs.size());
  for (int i = 0; i < 6; ++i) b[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
  size_t at = 8;
  for (DWORD s : subs) {
    std::memcpy(&b[at], &s, 4);
    at += 4;
  }
  return b;
}

// One SDDL two-letter name and the SID it stands for. An initializer_list does not own its
// elements; here they live as long as the kAliases entry that is initialised with them.
struct Alias {
  const char* name;
  uint64_t authority;
  std::initializer_list<DWORD> subs;
};

// These names count only where a SID is expected. "WD" here is the SID S-1-1-0, while in the
// rights field of an ACE ParseRights reads the same letters as the bit 0x40000.
const Alias kAliases[] = {
    {"SY", 5, {18}},      {"LS", 5, {19}},      {"NS", 5, {20}}, {"BA", 5, {32, 544}},
    {"BU", 5, {32, 545}}, {"BG", 5, {32, 546}}, {"WD", 1, {0}},  {"AU", 5, {11}},
    {"CO", 3, {0}},       {"CG", 3, {1}},       {"IU", 5, {4}},  {"SU", 5, {6}},
    {"NU", 5, {2}},       {"AN", 5, {7}},
};

// Looks at the revision and count bytes only and cannot know how much memory follows. A caller
// with a bounded buffer has to compare SidLength with what is left, as ForEachAce does.
bool ValidSidAt(const void* p) {
  if (!p) return false;
  auto* s = static_cast<const BYTE*>(p);
  return s[0] == 1 && s[1] <= kMaxSubAuthorities;
}

// Takes the count byte as it is, so the SID must have passed ValidSidAt first.
size_t SidLength(const void* p) { return 8 + 4 * static_cast<const BYTE*>(p)[1]; }

uint64_t SidAuthority(const BYTE* s) {
  uint64_t a = 0;
  for (int i = 0; i < 6; ++i) a = (a << 8) | s[2 + i];
  return a;
}

// Copied rather than read through a DWORD pointer, as a SID inside a caller's buffer need not be
// aligned. `i` must be below the SID's count byte.
DWORD SidSub(const BYTE* s, int i) {
  DWORD v;
  std::memcpy(&v, s + 8 + 4 * i, 4);
  return v;
}

// Parses "S-1-a-b-..." or an alias; false when it is neither.
bool ParseSid(std::string_view text, SidBytes* out) {
  // Aliases are tried first and match in upper case only, whereas the leading "S" of the numeric
  // form may be of either case.
  for (auto& a : kAliases) {
    if (text == a.name) {
      *out = MakeSid(a.authority, {a.subs.begin(), a.subs.size()});
      return true;
    }
  }
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return false;
  std::vector<uint64_t> parts;
  size_t i = 2;
  // The bound includes text.size() so that a trailing dash is caught: in "S-1-5-" the last round
  // starts at 6, the length, finds an empty part and refuses the text.
  while (i <= text.size()) {
    size_t j = text.find('-', i);
    if (j == std::string_view::npos) j = text.size();
    std::string part(text.substr(i, j - i));
    if (part.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts a 0x prefix, which SidText writes for authorities above 32 bits, so its
    // output can be parsed again. A sign is refused because strtoull would wrap a negative number
    // into a large positive one.
    uint64_t v = std::strtoull(part.c_str(), &end, 0);
    if (*end != 0 || errno != 0 || part[0] == '-' || part[0] == '+') return false;
    parts.push_back(v);
    i = j + 1;
  }
  // revision, authority, sub-authorities
  if (parts.size() < 3 || parts[0] != 1 || parts[1] > 0xFFFFFFFFFFFFull ||
      parts.size() - 2 > kMaxSubAuthorities)
    return false;
  // "S-1-5-18" arrives here as the parts 1, 5, 18: one sub-authority, 18. Each must fit 32 bits,
  // as the cast would otherwise cut it and name another SID.
  std::vector<DWORD> subs;
  for (size_t k = 2; k < parts.size(); ++k) {
    if (parts[k] > 0xFFFFFFFFu) return false;
    subs.push_back(static_cast<DWORD>(parts[k]));
  }
  *out = MakeSid(parts[1], subs);
  return true;
}

// Prints the authority in decimal up to 32 bits and as 0x with twelve hex digits above that. The
// SID must be valid, since the count byte drives the loop.
std::string SidText(const BYTE* s) {
  std::string t = "S-1-";
  uint64_t a = SidAuthority(s);
  char buf[32];
  if (a >> 32)
    std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(a));
  else
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(a));
  t += buf;
  for (int i = 0; i < s[1]; ++i) {
    std::snprintf(buf, sizeof buf, "-%u", SidSub(s, i));
    t += buf;
  }
  return t;
}

// The descriptor's parts, from either form.
struct SdView {
  // The control word as stored, from which callers tell "no DACL" and "NULL DACL" apart.
  WORD control = 0;
  const BYTE* owner = nullptr;
  const BYTE* group = nullptr;
  // Null both when no DACL is present and when a NULL DACL is. Like the other pointers it points
  // into the descriptor or what that refers to, so a view must not outlive it.
  const ACL* dacl = nullptr;
};

// Fills the view and checks the parts' headers; the ACEs themselves are checked only when
// ForEachAce walks them. On false the view may be partly filled and must not be used.
bool ReadSd(const void* p, SdView* v) {
  if (!p) return false;
  // Both forms start with the same revision and control fields, so the control word can be read
  // through the absolute type before the form is known.
  auto* abs = static_cast<const SECURITY_DESCRIPTOR*>(p);
  if (abs->Revision != SECURITY_DESCRIPTOR_REVISION) return false;
  v->control = abs->Control;
  if (abs->Control & SE_SELF_RELATIVE) {
    auto* rel = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(p);
    auto* base = static_cast<const BYTE*>(p);
    // In the self-relative form an offset counts from the start of the descriptor, and offset 0
    // means that the part is absent.
    v->owner = rel->Owner ? base + rel->Owner : nullptr;
    v->group = rel->Group ? base + rel->Group : nullptr;
    v->dacl = (rel->Control & SE_DACL_PRESENT) && rel->Dacl
                  ? reinterpret_cast<const ACL*>(base + rel->Dacl)
                  : nullptr;
  } else {
    v->owner = static_cast<const BYTE*>(abs->Owner);
    v->group = static_cast<const BYTE*>(abs->Group);
    v->dacl = (abs->Control & SE_DACL_PRESENT) ? abs->Dacl : nullptr;
  }
  if (v->owner && !ValidSidAt(v->owner)) return false;
  if (v->group && !ValidSidAt(v->group)) return false;
  if (v->dacl &&
      (v->dacl->AclRevision < 2 || v->dacl->AclRevision > 4 || v->dacl->AclSize < sizeof(ACL)))
    return false;
  return true;
}

// The gate for every setter: it sets the last error itself, so a caller that gets null only has to
// return FALSE.
SECURITY_DESCRIPTOR* AbsoluteSd(PSECURITY_DESCRIPTOR p) {
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
  if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  if (sd->Control & SE_SELF_RELATIVE) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);  // only the absolute form can be changed
    return nullptr;
  }
  return sd;
}

// Owner and group: a SID pointer of the absolute form with its "defaulted"
// control bit.
BOOL SetSdSid(PSECURITY_DESCRIPTOR descriptor, PSID SECURITY_DESCRIPTOR::*field,
              WORD defaulted_bit, PSID sid, BOOL defaulted) {
  auto* sd = AbsoluteSd(descriptor);
  if (!sd) return FALSE;
  // Only the pointer is stored, so the SID must live as long as the descriptor is used. A null one
  // clears the field; a malformed one shows up later, when ReadSd reads the descriptor.
  sd->*field = sid;
  sd->Control = static_cast<WORD>((sd->Control & ~defaulted_bit) | (defaulted ? defaulted_bit : 0));
  return TRUE;
}

BOOL GetSdSid(PSECURITY_DESCRIPTOR descriptor, const BYTE* SdView::*field, WORD defaulted_bit,
              PSID* sid, LPBOOL defaulted) {
  SdView v;
  // A missing output pointer and an unreadable descriptor give the same error. A descriptor
  // without the SID succeeds, with *sid null.
  if (!sid || !defaulted || !ReadSd(descriptor, &v)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  *sid = const_cast<BYTE*>(v.*field);
  *defaulted = (v.control & defaulted_bit) ? TRUE : FALSE;
  return TRUE;
}

// Walks the ACEs of `acl`, checking every size against the ACL's own.
template <class F>
bool ForEachAce(const ACL* acl, F&& f) {
  auto* base = reinterpret_cast<const BYTE*>(acl);
  size_t at = sizeof(ACL);
  // AceCount says how many ACEs to expect and AclSize how far they may reach. False can come after
  // `f` has run for earlier ACEs, so a caller must discard what it gathered.
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (at + sizeof(ACE_HEADER) > acl->AclSize) return false;
    auto* h = reinterpret_cast<const ACE_HEADER*>(base + at);
    if (h->AceSize < sizeof(ACE_HEADER) || at + h->AceSize > acl->AclSize) return false;
    if (h->AceType == ACCESS_ALLOWED_ACE_TYPE || h->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Eight bytes of ACE header and mask plus the eight of the shortest SID: below that,
      // ValidSidAt and SidLength would read beyond the ACE.
      if (h->AceSize < 8 + 8) return false;
      const BYTE* sid = base + at + 8;
      if (!ValidSidAt(sid) || 8 + SidLength(sid) > h->AceSize) return false;
      f(*h, *reinterpret_cast<const ACCESS_MASK*>(base + at + 4), sid);
    }
    // Advances by the stated size, not by the SID's length, so padding after a SID is skipped, and
    // so are ACEs of other types, for which `f` is not called.
    at += h->AceSize;
  }
  return true;
}

// Who a SID stands for on this system.
struct Principal {
  // kNone marks a SID with no counterpart here and kOwner the creator-owner SID; SetObjectSecurity
  // skips ACEs for both. `id` has a meaning for kUser and kGroup only and stays 0 for kOther.
  enum Kind { kNone, kUser, kGroup, kOther, kOwner } kind = kNone;
  uint32_t id = 0;
};

Principal Resolve(const BYTE* s) {
  uint64_t a = SidAuthority(s);
  int n = s[1];
  // The three service accounts all become user 0, and so share one entry when a DACL is applied.
  if (a == 5 && n == 1 && (SidSub(s, 0) == 18 || SidSub(s, 0) == 19 || SidSub(s, 0) == 20))
    return {Principal::kUser, 0};
  if (a == 5 && n == 2 && SidSub(s, 0) == 32 && SidSub(s, 1) == 544) return {Principal::kGroup, 0};
  // Users, authenticated users and everyone all map to the "other" class, so their ACEs add up to
  // one set of bits.
  if (a == 5 && n == 2 && SidSub(s, 0) == 32 && SidSub(s, 1) == 545) return {Principal::kOther, 0};
  if (a == 5 && n == 1 && SidSub(s, 0) == 11) return {Principal::kOther, 0};
  if (a == 1 && n == 1 && SidSub(s, 0) == 0) return {Principal::kOther, 0};
  if (a == 3 && n == 1 && SidSub(s, 0) == 0) return {Principal::kOwner, 0};
  // S-1-22-1-uid and S-1-22-2-gid carry a plain Unix id, the form that SidForUser and SidForGroup
  // build: uid 1000 is S-1-22-1-1000.
  if (a == 22 && n == 2 && SidSub(s, 0) == 1) return {Principal::kUser, SidSub(s, 1)};
  if (a == 22 && n == 2 && SidSub(s, 0) == 2) return {Principal::kGroup, SidSub(s, 1)};
  return {};
}

// The block comes from LocalAlloc, so whoever receives the SID frees it with LocalFree. Null means
// out of memory; setting the last error is left to the caller.
PSID AllocSid(const SidBytes& b) {
  void* p = LocalAlloc(LMEM_FIXED, b.size());
  if (p) std::memcpy(p, b.data(), b.size());
  return p;
}

// Appends one ACE behind those already there. Order is kept as called and matters:
// SetObjectSecurity lets a deny ACE block only the allow ACEs that follow it.
bool AddAce(PACL acl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID sid) {
  if (!acl || !ValidSidAt(sid) || revision < 2 || revision > 4) {
    SetLastError(!acl || revision < 2 || revision > 4 ? ERROR_INVALID_PARAMETER
                                                      : ERROR_INVALID_SID);
    return false;
  }
  auto* base = reinterpret_cast<BYTE*>(acl);
  size_t at = sizeof(ACL);
  // The ACEs already there are walked within the ACL's own size.
  for (WORD i = 0; i < acl->AceCount; ++i) {
    auto* h = reinterpret_cast<ACE_HEADER*>(base + at);
    if (at + sizeof(ACE_HEADER) > acl->AclSize || h->AceSize < sizeof(ACE_HEADER) ||
        at + h->AceSize > acl->AclSize) {
      SetLastError(ERROR_INVALID_ACL);
      return false;
    }
    at += h->AceSize;
  }
  size_t len = 8 + SidLength(sid);
  // AclSize is the capacity given to InitializeAcl, not the bytes in use; these are found by the
  // walk above. An ACE for S-1-5-18 needs 8 + 12 = 20 bytes.
  if (at + len > acl->AclSize) {
    SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return false;
  }
  auto* h = reinterpret_cast<ACE_HEADER*>(base + at);
  h->AceType = type;
  h->AceFlags = static_cast<BYTE>(flags);
  h->AceSize = static_cast<WORD>(len);
  std::memcpy(base + at + 4, &mask, 4);
  std::memcpy(base + at + 8, sid, SidLength(sid));
  // Counted only after the ACE is complete; the failure paths above leave the list unchanged.
  ++acl->AceCount;
  return true;
}

// --- SDDL ---------------------------------------------------------------

struct ParsedAce {
  // ACCESS_ALLOWED_ACE_TYPE or ACCESS_DENIED_ACE_TYPE, the two types that ParseSddl accepts.
  BYTE type;
  BYTE flags;
  DWORD mask;
  SidBytes sid;
};

struct ParsedSd {
  // Empty when the text has no such section, which is how the descriptor builder knows to leave
  // the offset at 0.
  SidBytes owner, group;
  bool dacl_present = false;
  // Set by NO_ACCESS_CONTROL. It differs from a present DACL with no ACEs: applied to a file, the
  // first gives mode 0660, the second 0600.
  bool dacl_null = false;
  WORD dacl_control = 0;
  std::vector<ParsedAce> aces;
};

bool ParseRights(std::string_view t, DWORD* mask) {
  // Never destroyed: threads that outlive main (pool threads, a library's
  // workers) make security attributes while the process exits.
  static const std::map<std::string, DWORD>& kRights = *new const std::map<std::string, DWORD>{
      {"GA", GENERIC_ALL}, {"GR", GENERIC_READ}, {"GW", GENERIC_WRITE}, {"GX", GENERIC_EXECUTE},
      {"KA", 0xF003F},     {"KR", 0x20019},      {"KW", 0x20006},       {"KX", 0x20019},
      {"FA", 0x1F01FF},    {"FR", 0x120089},     {"FW", 0x120116},      {"FX", 0x1200A0},
      {"SD", 0x10000},     {"RC", 0x20000},      {"WD", 0x40000},       {"WO", 0x80000},
      {"CC", 0x1},         {"DC", 0x2},          {"LC", 0x4},           {"SW", 0x8},
      {"RP", 0x10},        {"WP", 0x20},         {"DT", 0x40},          {"LO", 0x80},
      {"CR", 0x100},
  };
  *mask = 0;
  // An ACE must state its rights; flags, by contrast, may be empty (ParseAceFlags).
  if (t.empty()) return false;
  // A leading digit selects the numeric form. With base 0, "0x1F01FF" gives the same mask as "FA".
  if (t[0] >= '0' && t[0] <= '9') {
    std::string s(t);
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (*end != 0 || errno != 0 || v > 0xFFFFFFFFull) return false;
    *mask = static_cast<DWORD>(v);
    return true;
  }
  if (t.size() % 2) return false;
  // Names are two letters each and run together, so "GRGW" is GENERIC_READ | GENERIC_WRITE. An
  // unknown pair fails the whole field and may leave part of the mask set.
  for (size_t i = 0; i < t.size(); i += 2) {
    auto it = kRights.find(std::string(t.substr(i, 2)));
    if (it == kRights.end()) return false;
    *mask |= it->second;
  }
  return true;
}

bool ParseAceFlags(std::string_view t, BYTE* flags) {
  *flags = 0;
  if (t.size() % 2) return false;
  // Pairs again, as in "OICI". An empty text is valid and leaves the flags at 0.
  for (size_t i = 0; i < t.size(); i += 2) {
    auto f = t.substr(i, 2);
    if (f == "OI")
      *flags |= OBJECT_INHERIT_ACE;
    else if (f == "CI")
      *flags |= CONTAINER_INHERIT_ACE;
    else if (f == "NP")
      *flags |= NO_PROPAGATE_INHERIT_ACE;
    else if (f == "IO")
      *flags |= INHERIT_ONLY_ACE;
    else if (f == "ID")
      *flags |= INHERITED_ACE;
    else
      return false;
  }
  return true;
}

// Returns ERROR_SUCCESS or the error of the first fault found.
DWORD ParseSddl(std::string_view t, ParsedSd* sd) {
  // `i` is the read position shared with the lambda below, which moves it past the SID it reads.
  size_t i = 0;
  auto sid_until_next = [&](SidBytes* out) -> DWORD {
    // A SID ends at the next "X:" section start.
    size_t j = i;
    // The colon is needed to tell a section start from a letter of the SID. In "O:BAG:SYD:" the
    // owner starts at 2 and stops at the G at 4, as a colon follows it; the S at 6 is followed by
    // Y, so the group runs on to the D at 8.
    while (j < t.size() && !(j + 1 < t.size() && t[j + 1] == ':' &&
                             (t[j] == 'O' || t[j] == 'G' || t[j] == 'D' || t[j] == 'S')))
      ++j;
    std::string_view s = t.substr(i, j - i);
    i = j;
    // Two characters can only have been meant as an alias, so an unknown one is reported as a name
    // without a mapping, and anything else as a malformed SID.
    if (!ParseSid(s, out)) return s.size() == 2 ? ERROR_NONE_MAPPED : ERROR_INVALID_SID;
    return ERROR_SUCCESS;
  };
  while (i < t.size()) {
    if (i + 1 >= t.size() || t[i + 1] != ':') return ERROR_INVALID_PARAMETER;
    char section = t[i];
    i += 2;
    if (section == 'O' || section == 'G') {
      DWORD err = sid_until_next(section == 'O' ? &sd->owner : &sd->group);
      if (err) return err;
    } else if (section == 'D') {
      // A second DACL is refused, whereas a repeated owner or group section replaces the one
      // before.
      if (sd->dacl_present) return ERROR_INVALID_PARAMETER;
      sd->dacl_present = true;
      // Reads the flags between "D:" and the first ACE, stopping also at the next section start,
      // so "D:" alone is a present but empty DACL.
      while (i < t.size() && t[i] != '(' && !(i + 1 < t.size() && t[i + 1] == ':')) {
        if (t.substr(i, 17) == "NO_ACCESS_CONTROL") {
          sd->dacl_null = true;
          i += 17;
        } else if (t.substr(i, 2) == "AI") {
          i += 2;
        } else if (t[i] == 'P') {
          sd->dacl_control |= SE_DACL_PROTECTED;
          ++i;
        } else {
          return ERROR_INVALID_PARAMETER;
        }
      }
      while (i < t.size() && t[i] == '(') {
        size_t close = t.find(')', i);
        if (close == std::string_view::npos) return ERROR_INVALID_PARAMETER;
        std::string_view ace = t.substr(i + 1, close - i - 1);
        i = close + 1;
        std::vector<std::string_view> f;
        size_t s = 0;
        // Splits at semicolons and keeps empty fields, the one after the last semicolon included:
        // "A;;GA;;;WD" gives six fields, of which the second, fourth and fifth are empty.
        for (;;) {
          size_t semi = ace.find(';', s);
          f.push_back(ace.substr(s, semi == std::string_view::npos ? semi : semi - s));
          if (semi == std::string_view::npos) break;
          s = semi + 1;
        }
        // The fields are type, flags, rights, two object GUIDs and the SID. The GUIDs belong to
        // object ACEs, which have no type here, so they must be empty.
        if (f.size() != 6 || !f[3].empty() || !f[4].empty()) return ERROR_INVALID_PARAMETER;
        ParsedAce a;
        if (f[0] == "A")
          a.type = ACCESS_ALLOWED_ACE_TYPE;
        else if (f[0] == "D")
          a.type = ACCESS_DENIED_ACE_TYPE;
        else
          return ERROR_INVALID_PARAMETER;
        if (!ParseAceFlags(f[1], &a.flags) || !ParseRights(f[2], &a.mask))
          return ERROR_INVALID_PARAMETER;
        if (!ParseSid(f[5], &a.sid))
          return f[5].size() == 2 ? ERROR_NONE_MAPPED : ERROR_INVALID_SID;
        sd->aces.push_back(std::move(a));
      }
      // A NULL DACL has no list to hold ACEs, so the two together contradict each other.
      if (sd->dacl_null && !sd->aces.empty()) return ERROR_INVALID_PARAMETER;
    } else {
      return ERROR_INVALID_PARAMETER;  // SACLs are not supported
    }
  }
  return ERROR_SUCCESS;
}

// --- applying to files ----------------------------------------------------

constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08,
                   kAclMask = 0x10, kAclOther = 0x20;

bool ReadOnlyMask(ACCESS_MASK m) {
  // True when nothing lies outside the generic, file and registry-key masks for read and execute.
  // FR (0x120089) passes and yields r, while a mask with bit 0x2 does not and yields rw.
  return (m & ~(GENERIC_READ | GENERIC_EXECUTE | 0x120089u | 0x20019u | 0x1200A0u)) == 0;
}

}  // namespace

PSID SidForUser(uid_t uid) {
  const DWORD subs[] = {1, static_cast<DWORD>(uid)};
  return AllocSid(MakeSid(22, subs));
}
PSID SidForGroup(gid_t gid) {
  const DWORD subs[] = {2, static_cast<DWORD>(gid)};
  return AllocSid(MakeSid(22, subs));
}

namespace {

// ApplyObjectSecurity; *known is what the file is afterwards when *have_known
// says so (the usual case: no access list, a mode of our choosing).
DWORD SetObjectSecurity(int fd, const SECURITY_ATTRIBUTES* attributes, struct stat* known,
                        bool* have_known) {
  // Stays at its null defaults when no descriptor is given, so that case runs through the same
  // steps as a descriptor without owner, group and DACL.
  SdView sd;
  bool have_sd = attributes && attributes->lpSecurityDescriptor;
  if (have_sd && !ReadSd(attributes->lpSecurityDescriptor, &sd))
    return ERROR_INVALID_SECURITY_DESCR;

  // The id -1 tells fchown to leave the owner alone. The group has a default instead, the product
  // group, which a group in the descriptor replaces.
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = ProductGroupId();
  if (sd.owner) {
    Principal p = Resolve(sd.owner);
    // A SID that stands for a group cannot own a file: "O:BA" ends here, while "O:SY" means user
    // 0.
    if (p.kind != Principal::kUser) return ERROR_INVALID_OWNER;
    owner = p.id;
  }
  if (sd.group) {
    Principal p = Resolve(sd.group);
    if (p.kind != Principal::kGroup) return ERROR_INVALID_PRIMARY_GROUP;
    group = p.id;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return ErrorFromErrno(errno);
  // A file made in a directory of the group (set-group-ID) has its owner
  // and group already: no change to make.
  const bool owner_right = owner == static_cast<uid_t>(-1) || owner == st.st_uid;
  if (!owner_right || group != st.st_gid) {
    // Ownership comes before the permissions, because the DACL is translated relative to the
    // file's final owner and group.
    if (fchown(fd, owner, group) != 0) {
      if (errno != EPERM) return ErrorFromErrno(errno);
      if (sd.owner) return ERROR_INVALID_OWNER;
      if (sd.group) return ERROR_INVALID_PRIMARY_GROUP;
      // The default group is a courtesy: a process outside it keeps its own.
    }
    // Read again even when the change was refused: the ACE mapping below compares with the real
    // st_uid and st_gid, which decide between mode bits and access-list entries.
    if (fstat(fd, &st) != 0) return ErrorFromErrno(errno);
  }

  if (!sd.dacl) {  // no descriptor, no DACL or a NULL DACL
    // Set explicitly, as the mode given when a file is created is cut by the umask and fchmod's is
    // not.
    if (fchmod(fd, 0660) != 0) return ErrorFromErrno(errno);
    *known = st;
    // Keeps the file type bits and replaces the rest, so a regular file's 0100600 becomes 0100660.
    // Only the mode is updated; the other fields are those of the fstat before the fchmod.
    known->st_mode = (st.st_mode & ~static_cast<mode_t>(07777)) | 0660;
    *have_known = true;
    return ERROR_SUCCESS;
  }

  unsigned group_perm = 0, other_perm = 0;
  // Ordered maps, so that the entries written below come out in ascending id order.
  std::map<uint32_t, unsigned> users, groups;
  std::map<std::pair<int, uint32_t>, bool> denied;
  // Each ACE adds to one of four places: the "other" bits, the file group's bits, a named group or
  // a named user. Allow ACEs for one principal accumulate.
  bool ok = ForEachAce(sd.dacl, [&](const ACE_HEADER& h, ACCESS_MASK mask, const BYTE* sid) {
    if (h.AceFlags & INHERIT_ONLY_ACE) return;
    Principal p = Resolve(sid);
    if (p.kind == Principal::kNone || p.kind == Principal::kOwner) return;
    if (p.kind == Principal::kUser && p.id == st.st_uid) return;  // the owner keeps rw
    // The key is the resolved principal, not the SID, so a deny for S-1-5-11 also covers later
    // allow ACEs for S-1-1-0: both are kOther with id 0.
    auto key = std::make_pair(static_cast<int>(p.kind), p.id);
    if (h.AceType == ACCESS_DENIED_ACE_TYPE) {
      denied[key] = true;
      return;
    }
    if (denied.count(key)) return;
    unsigned perm = ReadOnlyMask(mask) ? 4u : 6u;
    if (p.kind == Principal::kOther)
      other_perm |= perm;
    else if (p.kind == Principal::kGroup && p.id == st.st_gid)
      group_perm |= perm;
    else if (p.kind == Principal::kGroup)
      groups[p.id] |= perm;
    else
      users[p.id] |= perm;
  });
  // The values gathered from ACEs before the malformed one are dropped, and the mode has not been
  // touched yet.
  if (!ok) return ERROR_INVALID_ACL;

  // The owner has rw whatever the DACL says. A list with just (A;;FR;;;WD) gives 0600 | 0 | 4 =
  // 0604, and an empty one 0600.
  const mode_t mode = static_cast<mode_t>(0600 | group_perm << 3 | other_perm);
  if (fchmod(fd, mode) != 0) return ErrorFromErrno(errno);
  if (users.empty() && groups.empty()) {
    // No access list of our own: the file is what the mode says.
    *known = st;
    known->st_mode = (st.st_mode & ~static_cast<mode_t>(07777)) | mode;
    *have_known = true;
    return ERROR_SUCCESS;
  }

  // system.posix_acl_access: a version word, then (tag, perm, id) entries in
  // ascending tag and id order.
  std::vector<BYTE> x;
  // Appends one 8-byte entry. With a single named user the value is 4 + 5 * 8 = 44 bytes: owner,
  // user, group, mask and other.
  auto put = [&x](uint16_t tag, uint16_t perm, uint32_t id) {
    BYTE e[8];
    std::memcpy(e, &tag, 2);
    std::memcpy(e + 2, &perm, 2);
    std::memcpy(e + 4, &id, 4);
    x.insert(x.end(), e, e + 8);
  };
  uint32_t version = 2;
  x.resize(4);
  std::memcpy(x.data(), &version, 4);
  // The mask caps what named users, named groups and the file's group really get, so it has to be
  // the union of their permissions; a smaller one would silently reduce them.
  unsigned mask = group_perm;
  // Entries for the owner, the file's group, the mask and "other" name nobody in particular and
  // carry the undefined id -1.
  put(kAclUserObj, 6, static_cast<uint32_t>(-1));
  for (auto& [id, perm] : users) {
    put(kAclUser, static_cast<uint16_t>(perm), id);
    mask |= perm;
  }
  put(kAclGroupObj, static_cast<uint16_t>(group_perm), static_cast<uint32_t>(-1));
  for (auto& [id, perm] : groups) {
    put(kAclGroup, static_cast<uint16_t>(perm), id);
    mask |= perm;
  }
  put(kAclMask, static_cast<uint16_t>(mask), static_cast<uint32_t>(-1));
  put(kAclOther, static_cast<uint16_t>(other_perm), static_cast<uint32_t>(-1));
  // *have_known stays false on this path: with an access list the group bits of st_mode show the
  // mask, so ApplyObjectSecurity asks the kernel instead. On failure the ownership and mode set
  // above remain.
  if (fsetxattr(fd, "system.posix_acl_access", x.data(), x.size(), 0) != 0)
    return errno == ENOTSUP ? ERROR_NOT_SUPPORTED : ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

}  // namespace

// `result` may be null. Otherwise it is filled on success only, without another fstat where the
// outcome is already known.
DWORD ApplyObjectSecurity(int fd, const SECURITY_ATTRIBUTES* attributes, struct stat* result) {
  struct stat known;
  bool have_known = false;
  const DWORD error = SetObjectSecurity(fd, attributes, &known, &have_known);
  if (error != ERROR_SUCCESS || result == nullptr) return error;
  if (have_known) {
    *result = known;
    return ERROR_SUCCESS;
  }
  return fstat(fd, result) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

}  // namespace zyl::platform

using zyl::platform::SdView;

// Produces an empty absolute descriptor: the zeroed control word has neither SE_SELF_RELATIVE nor
// SE_DACL_PRESENT. The setters below need this first, as AbsoluteSd checks the revision.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (!descriptor) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  std::memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
  SdView v;
  return zyl::platform::ReadSd(descriptor, &v) ? TRUE : FALSE;
}

// Stores the pointer, so the ACL must outlive the descriptor. A present but null `dacl` makes a
// NULL DACL; with dacl_present false the pointer is ignored and cleared.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL dacl_present, PACL dacl,
                               BOOL dacl_defaulted) {
  auto* sd = zyl::platform::AbsoluteSd(descriptor);
  if (!sd) return FALSE;
  sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (dacl_present) {
    sd->Control |= SE_DACL_PRESENT;
    if (dacl_defaulted) sd->Control |= SE_DACL_DEFAULTED;
    sd->Dacl = dacl;
  } else {
    sd->Dacl = nullptr;
  }
  return TRUE;
}

// *dacl is null for a missing DACL and for a NULL one; *dacl_present tells which. A returned
// pointer leads to the descriptor's own list, not to a copy.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL dacl_present, PACL* dacl,
                               LPBOOL dacl_defaulted) {
  SdView v;
  if (!dacl_present || !dacl || !dacl_defaulted) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!zyl::platform::ReadSd(descriptor, &v)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  *dacl_present = (v.control & SE_DACL_PRESENT) ? TRUE : FALSE;
  *dacl = const_cast<PACL>(v.dacl);
  *dacl_defaulted = (v.control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted) {
  return zyl::platform::SetSdSid(descriptor, &SECURITY_DESCRIPTOR::Owner, SE_OWNER_DEFAULTED, owner,
                                 defaulted);
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, LPBOOL defaulted) {
  return zyl::platform::GetSdSid(descriptor, &SdView::owner, SE_OWNER_DEFAULTED, owner, defaulted);
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID group, BOOL defaulted) {
  return zyl::platform::SetSdSid(descriptor, &SECURITY_DESCRIPTOR::Group, SE_GROUP_DEFAULTED, group,
                                 defaulted);
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group, LPBOOL defaulted) {
  return zyl::platform::GetSdSid(descriptor, &SdView::group, SE_GROUP_DEFAULTED, group, defaulted);
}

// Adds up the header of the form at hand, the SIDs and the ACL's full AclSize, spare room
// included. 0 means an invalid descriptor.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) {
  SdView v;
  if (!zyl::platform::ReadSd(descriptor, &v)) return 0;
  DWORD n = (v.control & SE_SELF_RELATIVE) ? sizeof(SECURITY_DESCRIPTOR_RELATIVE)
                                           : sizeof(SECURITY_DESCRIPTOR);
  if (v.owner) n += static_cast<DWORD>(zyl::platform::SidLength(v.owner));
  if (v.group) n += static_cast<DWORD>(zyl::platform::SidLength(v.group));
  if (v.dacl) n += v.dacl->AclSize;
  return n;
}

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  if (!acl || length < sizeof(ACL) || length > 0xFFFF || revision < 2 || revision > 4) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memset(acl, 0, sizeof(ACL));
  acl->AclRevision = static_cast<BYTE>(revision);
  // Rounded down to a multiple of four, so 30 bytes give a capacity of 28. `length` may not exceed
  // 0xFFFF because AclSize has 16 bits.
  acl->AclSize = static_cast<WORD>(length & ~3u);
  return TRUE;
}

BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
  return zyl::platform::AddAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid) ? TRUE
                                                                                         : FALSE;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
  return AddAccessAllowedAceEx(acl, revision, 0, mask, sid);
}

BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
  return zyl::platform::AddAce(acl, revision, ACCESS_DENIED_ACE_TYPE, 0, mask, sid) ? TRUE : FALSE;
}

// Hands out a pointer into the ACL itself. ACEs vary in size, so the ones before `index` are
// walked to find it, and a broken size among them ends the search with ERROR_INVALID_ACL.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
  if (!acl || !ace || index >= acl->AceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* base = reinterpret_cast<BYTE*>(acl);
  size_t at = sizeof(ACL);
  for (DWORD i = 0; i < index; ++i) {
    auto* h = reinterpret_cast<ACE_HEADER*>(base + at);
    if (h->AceSize < sizeof(ACE_HEADER) || at + h->AceSize > acl->AclSize) {
      SetLastError(ERROR_INVALID_ACL);
      return FALSE;
    }
    at += h->AceSize;
  }
  *ace = base + at;
  return TRUE;
}

BOOL IsValidSid(PSID sid) { return zyl::platform::ValidSidAt(sid) ? TRUE : FALSE; }

// Returns 0 for an invalid SID and leaves the last error as it was.
DWORD GetLengthSid(PSID sid) {
  return zyl::platform::ValidSidAt(sid) ? static_cast<DWORD>(zyl::platform::SidLength(sid)) : 0;
}

BOOL EqualSid(PSID a, PSID b) {
  if (!zyl::platform::ValidSidAt(a) || !zyl::platform::ValidSidAt(b)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  size_t n = zyl::platform::SidLength(a);
  // Cleared so that a caller can tell FALSE for two different SIDs from FALSE for an invalid one.
  SetLastError(ERROR_SUCCESS);
  return n == zyl::platform::SidLength(b) && std::memcmp(a, b, n) == 0 ? TRUE : FALSE;
}

// `length` is the room at `destination`; nothing is written when it is too small.
BOOL CopySid(DWORD length, PSID destination, PSID source) {
  if (!zyl::platform::ValidSidAt(source) || !destination) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  size_t n = zyl::platform::SidLength(source);
  if (length < n) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(destination, source, n);
  return TRUE;
}

// Accepts an alias such as "BA" as well as the numeric form. The caller frees *sid with LocalFree.
BOOL ConvertStringSidToSidA(LPCSTR text, PSID* sid) {
  if (!text || !sid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  zyl::platform::SidBytes b;
  if (!zyl::platform::ParseSid(text, &b)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  *sid = zyl::platform::AllocSid(b);
  if (!*sid) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

// `sid` is checked by the narrow version. Text that is not valid UTF-16 cannot name a SID and gets
// the same error as a malformed one.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
  if (!text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string utf8;
  if (!zyl::platform::Utf16ToUtf8(std::u16string_view(text, zyl::platform::WideLength(text)),
                                  &utf8)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  return ConvertStringSidToSidA(utf8.c_str(), sid);
}

// The string, with its terminator, is a LocalAlloc block that the caller frees with LocalFree.
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) {
  if (!zyl::platform::ValidSidAt(sid) || !text) {
    SetLastError(text ? ERROR_INVALID_SID : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string t = zyl::platform::SidText(static_cast<const BYTE*>(sid));
  auto* out = static_cast<char*>(LocalAlloc(LMEM_FIXED, t.size() + 1));
  if (!out) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(out, t.c_str(), t.size() + 1);
  *text = out;
  return TRUE;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  if (!zyl::platform::ValidSidAt(sid) || !text) {
    SetLastError(text ? ERROR_INVALID_SID : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string t = zyl::platform::SidText(static_cast<const BYTE*>(sid));
  auto* out = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (t.size() + 1) * sizeof(WCHAR)));
  if (!out) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // Runs up to and including t.size(), where a std::string holds its terminating zero, so the
  // terminator is copied too.
  for (size_t i = 0; i <= t.size(); ++i) out[i] = static_cast<WCHAR>(t[i]);  // ASCII only
  *text = out;
  return TRUE;
}

// Parses first, then computes the exact size and lays out header, owner, group and DACL in one
// block, which the caller frees with LocalFree. `size` is optional.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          PULONG size) {
  if (!text || !descriptor) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  zyl::platform::ParsedSd p;
  DWORD err = zyl::platform::ParseSddl(text, &p);
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return FALSE;
  }
  size_t acl_size = sizeof(ACL);
  for (auto& a : p.aces) acl_size += 8 + a.sid.size();
  // The largest multiple of four that the 16-bit AclSize can hold. acl_size is itself a multiple
  // of four, so InitializeAcl does not round any of it away.
  if (acl_size > 0xFFFC) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // "D:(A;;GA;;;WD)" needs 20 bytes of header and an ACL of 8 + 8 + 12 = 28, in all 48. A NULL
  // DACL takes no room.
  size_t total = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + p.owner.size() + p.group.size() +
                 (p.dacl_present && !p.dacl_null ? acl_size : 0);
  // LPTR zero-fills the block, which matters: a part that is not written below keeps offset 0,
  // read back as absent.
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, total));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto* rel = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(block);
  rel->Revision = SECURITY_DESCRIPTOR_REVISION;
  rel->Control = SE_SELF_RELATIVE | p.dacl_control;
  size_t at = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
  if (!p.owner.empty()) {
    rel->Owner = static_cast<DWORD>(at);
    std::memcpy(block + at, p.owner.data(), p.owner.size());
    at += p.owner.size();
  }
  if (!p.group.empty()) {
    rel->Group = static_cast<DWORD>(at);
    std::memcpy(block + at, p.group.data(), p.group.size());
    at += p.group.size();
  }
  if (p.dacl_present) {
    // Set for a NULL DACL too. With the offset left at 0, that is what distinguishes it from
    // having no DACL.
    rel->Control |= SE_DACL_PRESENT;
    if (!p.dacl_null) {
      rel->Dacl = static_cast<DWORD>(at);
      auto* acl = reinterpret_cast<ACL*>(block + at);
      InitializeAcl(acl, static_cast<DWORD>(acl_size), ACL_REVISION);
      // The room was counted above with the same 8 bytes plus SID per ACE, so every ACE fits, and
      // the order of the text is kept.
      for (auto& a : p.aces)
        zyl::platform::AddAce(acl, ACL_REVISION, a.type, a.flags, a.mask,
                              const_cast<BYTE*>(a.sid.data()));
    }
  }
  *descriptor = block;
  if (size) *size = static_cast<ULONG>(total);
  return TRUE;
}

// Converts the text and leaves the checks of `revision` and `descriptor` to the narrow version.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          PULONG size) {
  if (!text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string utf8;
  if (!zyl::platform::Utf16ToUtf8(std::u16string_view(text, zyl::platform::WideLength(text)),
                                  &utf8)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return ConvertStringSecurityDescriptorToSecurityDescriptorA(utf8.c_str(), revision, descriptor,
                                                              size);
}
