/*
 * Implements the Win32 registry calls on top of a RegistryStore. Public functions bring their text
 * to UTF-16 and hand over to shared helpers, which return error codes instead of setting the last
 * error. ResolveKey turns a predefined or opened HKEY into a KeyRef with store, key id, folded
 * path and granted access, and OpenBelow derives the KeyRef of a sub key from it. Reads check the
 * handle's access with Need; setting values and creating or deleting keys also have to pass
 * MayWrite for the path. Narrow functions take and give UTF-8, so their lengths count bytes.
 */
#include "platform/registry/registry_api.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/environment.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/registry/registry_key.h"
#include "platform/registry/registry_watch.h"

namespace zyl::platform {
namespace {

// Asking for any of these on a path that the user may not write makes OpenBelow refuse. Read
// rights are left out, so such a key can still be opened for reading.
constexpr DWORD kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

uintptr_t RawKey(HKEY key) { return reinterpret_cast<uintptr_t>(key); }

// Relies on the predefined handles being consecutive numbers. Lying in the range does not mean
// being supported: ResolveKey still rejects those it has no root for.
bool IsPredefined(HKEY key) {
  uintptr_t v = RawKey(key);
  return v >= RawKey(HKEY_CLASSES_ROOT) && v <= RawKey(HKEY_CURRENT_USER_LOCAL_SETTINGS);
}

// The decimal effective user id names the user's branch: user 1000 has HKEY_USERS\1000. The
// characters are digits, so widening them one by one is enough.
std::u16string UidName() {
  std::string uid = std::to_string(geteuid());
  return std::u16string(uid.begin(), uid.end());
}

// Maps generic rights and MAXIMUM_ALLOWED to key rights; drops view flags.
DWORD MapAccess(DWORD desired, bool writable) {
  // Generic bits are removed first and then replaced by what they stand for: GENERIC_READ |
  // KEY_SET_VALUE becomes KEY_READ | KEY_SET_VALUE.
  DWORD access = desired & ~(KEY_WOW64_RES | MAXIMUM_ALLOWED | GENERIC_READ | GENERIC_WRITE |
                             GENERIC_EXECUTE | GENERIC_ALL);
  if (desired & GENERIC_READ) access |= KEY_READ;
  if (desired & GENERIC_WRITE) access |= KEY_WRITE;
  if (desired & GENERIC_EXECUTE) access |= KEY_EXECUTE;
  if (desired & GENERIC_ALL) access |= KEY_ALL_ACCESS;
  // Follows what the path permits, so MAXIMUM_ALLOWED alone does not lead to a refusal.
  // GENERIC_ALL and GENERIC_WRITE ask for write rights in any case and can be refused.
  if (desired & MAXIMUM_ALLOWED) access |= writable ? KEY_ALL_ACCESS : KEY_READ;
  return access;
}

// Null and empty strings become the same thing, so both name the default value or the key itself.
std::u16string Wide(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// A null string gives an empty one and success. Text that cannot be converted is an error, so a
// key or value is not looked up or created under an altered name.
DWORD FromUtf8(LPCSTR s, std::u16string* out) {
  out->clear();
  if (!s) return ERROR_SUCCESS;
  return Utf8ToUtf16(s, out) ? ERROR_SUCCESS : ERROR_NO_UNICODE_TRANSLATION;
}

// Data of these types is text, which the narrow functions convert; other types pass through byte
// for byte.
bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// UTF-16 string data (bytes) to UTF-8 bytes; an odd last byte is dropped.
std::string StringDataToUtf8(const std::string& data) {
  std::u16string w(data.size() / 2, u'\0');
  // Copied instead of cast, because the bytes of a std::string need not be aligned for char16_t.
  if (!w.empty()) std::memcpy(w.data(), data.data(), w.size() * 2);
  return Utf16ToUtf8Lossy(w);
}

// Takes `size` bytes and does not stop at a zero, so the inner terminators of a REG_MULTI_SZ
// survive. The stored size doubles the UTF-16 length: "ab" with its terminator goes in as 3 bytes
// and comes out as 6.
DWORD StringDataFromUtf8(const BYTE* data, DWORD size, std::string* out) {
  std::u16string w;
  if (!Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size), &w)) {
    return ERROR_NO_UNICODE_TRANSLATION;
  }
  out->assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
  return ERROR_SUCCESS;
}

// Copies `bytes` to a caller buffer with the registry's size protocol.
DWORD CopyOut(const std::string& bytes, LPBYTE data, LPDWORD data_size) {
  // With neither buffer nor size the caller wants no data, which is fine; a buffer of unknown size
  // is not.
  if (!data_size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(bytes.size());
  // A null buffer only asks for the size and succeeds. For a 6 byte value, a 4 byte buffer stays
  // untouched, and the caller gets ERROR_MORE_DATA with *data_size set to 6.
  if (data) {
    if (*data_size < need) {
      *data_size = need;
      return ERROR_MORE_DATA;
    }
    if (need) std::memcpy(data, bytes.data(), need);
  }
  *data_size = need;
  return ERROR_SUCCESS;
}

// Copies a name into a caller buffer of *chars units (terminator included);
// ERROR_MORE_DATA when it does not fit.
template <class Char, class Str>
DWORD CopyName(const Str& name, Char* buffer, LPDWORD chars) {
  if (!buffer || !chars) return ERROR_INVALID_PARAMETER;
  // The terminator needs room as well: "Run" takes *chars of at least 4 and gives 3 back. When the
  // name does not fit, *chars keeps its value, unlike the size in CopyOut, so callers size their
  // buffer from the maxima of QueryInfo.
  if (*chars <= name.size()) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.data(), name.size() * sizeof(Char));
  buffer[name.size()] = 0;
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// REG_EXPAND_SZ data expanded as ExpandEnvironmentStrings does.
std::u16string ExpandEnvironment(const std::u16string& in) {
  std::u16string out(in.size() + 1, u'\0');
  for (;;) {
    DWORD need = ExpandEnvironmentStringsW(in.c_str(), out.data(), static_cast<DWORD>(out.size()));
    // 0 means that the expansion failed; the text is then returned unexpanded. Otherwise `need`
    // counts the terminator, hence the resize to need - 1.
    if (need == 0) return in;
    if (need <= out.size()) {
      out.resize(need - 1);
      return out;
    }
    out.resize(need);  // the environment may change between two calls: try again
  }
}

// Opens `sub_key` below `base` (which must exist) with `desired` rights.
DWORD OpenBelow(const KeyRef& base, std::u16string_view sub_key, DWORD desired, KeyRef* out) {
  // An empty `sub_key` gives no components, so the path stays that of `base` and the result is the
  // same key with newly determined rights.
  auto components = KeyComponents(base.path, sub_key);
  RegKeyId id;
  // `false` means that missing levels are not created. The lookup comes before the check of
  // rights, so a missing key is reported as such even where writing is forbidden; CreateKey
  // depends on that.
  DWORD err = base.store->Resolve(base.id, components, false, u"", &id, nullptr);
  if (err) return err;
  std::u16string path = base.path;
  // The path is kept folded so that MayWrite and KeyComponents can compare it exactly.
  for (const auto& c : components) path += u'\\' + FoldRegistryName(c);
  bool writable = MayWrite(path);
  DWORD access = MapAccess(desired, writable);
  if ((access & kWriteRights) && !writable) return ERROR_ACCESS_DENIED;
  // `out` is filled only after all checks have passed, so a failed open leaves it unchanged.
  out->store = base.store;
  out->id = id;
  out->path = std::move(path);
  out->access = access;
  out->predefined = false;
  return ERROR_SUCCESS;
}

DWORD NewHandle(const KeyRef& ref, PHKEY result) {
  // The access decided at opening is stored in the key object; later calls through the handle are
  // measured against it by Need.
  auto object = std::make_shared<RegistryKey>(ref.store, ref.id, ref.path, ref.access);
  HANDLE h = InsertHandle(object);
  if (!h) return ERROR_NO_SYSTEM_RESOURCES;
  *result = static_cast<HKEY>(h);
  return ERROR_SUCCESS;
}

// A key handle opened for one call and closed again.
DWORD OpenTemporary(HKEY key, LPCWSTR sub_key, DWORD desired, KeyRef* out) {
  KeyRef base;
  DWORD err = ResolveKey(key, &base);
  if (err) return err;
  // Without a sub key the handle itself is used, so it must already have the rights: KEY_SET_VALUE
  // through a handle opened with KEY_READ is refused. The view flags carry no rights and are left
  // out of the comparison.
  if (!sub_key || !*sub_key) {
    if ((desired & ~base.access & ~KEY_WOW64_RES) != 0) return ERROR_ACCESS_DENIED;
    *out = base;
    return ERROR_SUCCESS;
  }
  // For a sub key the rights are worked out anew from its path, not taken from the handle.
  return OpenBelow(base, sub_key, desired, out);
}

DWORD Need(const KeyRef& ref, DWORD rights) {
  // All bits of `rights` have to be present; a part of them is not enough.
  return (ref.access & rights) == rights ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD QueryValue(HKEY key, const std::u16string& name, RegValueRecord* rec) {
  KeyRef ref;
  // Each step runs only while `err` is 0, so the first failure is the one returned. SetValue and
  // the delete functions use the same chain.
  DWORD err = ResolveKey(key, &ref);
  if (!err) err = Need(ref, KEY_QUERY_VALUE);
  if (!err) err = ref.store->GetValue(ref.id, name, rec);
  return err;
}

DWORD SetValue(HKEY key, const std::u16string& name, DWORD type, const BYTE* data, DWORD size) {
  // A null pointer is accepted with size 0 only, which stores an empty value.
  if (!data && size) return ERROR_NOACCESS;
  KeyRef ref;
  DWORD err = ResolveKey(key, &ref);
  if (!err) err = Need(ref, KEY_SET_VALUE);
  // Asked in addition to Need: the handle's rights date from its opening, while MayWrite looks at
  // the effective user of this moment.
  if (!err && !MayWrite(ref.path)) err = ERROR_ACCESS_DENIED;
  if (!err) err = ref.store->SetValue(ref.id, ref.path, name, type, data, size);
  return err;
}

DWORD CreateKey(HKEY key, const std::u16string& sub_key, const std::u16string& key_class,
                DWORD options, REGSAM desired, PHKEY result, LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  // Symbolic links between keys are not supported, neither creating nor opening them.
  if (options & (REG_OPTION_CREATE_LINK | REG_OPTION_OPEN_LINK)) return ERROR_NOT_SUPPORTED;
  // Opening does not make this check; it belongs to creation alone.
  if (!sub_key.empty() && sub_key[0] == u'\\') return ERROR_BAD_PATHNAME;
  KeyRef base;
  DWORD err = ResolveKey(key, &base);
  if (err) return err;
  KeyRef target;
  // Opening is tried first, so a key that exists needs no right to create, and `key_class` is not
  // used for it.
  err = OpenBelow(base, sub_key, desired, &target);
  if (err == ERROR_SUCCESS) {
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return NewHandle(target, result);
  }
  // Only a missing key may be created. Other failures, such as ERROR_ACCESS_DENIED for an existing
  // key, are final.
  if (err != ERROR_FILE_NOT_FOUND) return err;
  auto components = KeyComponents(base.path, sub_key);
  std::u16string path = base.path;
  for (const auto& c : components) path += u'\\' + FoldRegistryName(c);
  // Need returns an error code, so a nonzero result means that the right is missing. It is checked
  // on the handle passed in, while MayWrite judges the full path of the new key.
  if (!MayWrite(path) || Need(base, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  RegKeyId id;
  bool created = false;
  // `true` creates the missing levels. The key may have appeared since the failed open, so
  // `created`, and not that failure, decides the disposition reported below.
  err = base.store->Resolve(base.id, components, true, key_class, &id, &created);
  if (err) return err;
  target.store = base.store;
  target.id = id;
  target.path = path;
  // MayWrite has passed above, so MAXIMUM_ALLOWED gives full access here.
  target.access = MapAccess(desired, true);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return NewHandle(target, result);
}

// `recursive` takes the sub keys along. `keep_key_itself` matters only without a sub key: the key
// behind the handle is then emptied, not removed. RegDeleteTree sets both, SHDeleteKey only the
// first, and RegDeleteKey neither.
DWORD DeleteKey(HKEY key, LPCWSTR sub_key, bool recursive, bool keep_key_itself) {
  KeyRef base;
  DWORD err = ResolveKey(key, &base);
  if (err) return err;
  if (!sub_key || !*sub_key) {
    if (keep_key_itself) {
      // A whole hive is never emptied.
      if (base.path.find(u'\\') == std::u16string::npos) return ERROR_ACCESS_DENIED;
      // Emptying asks for rights on the handle itself, on top of the check of the path.
      err = Need(base, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE);
      if (!err && !MayWrite(base.path)) err = ERROR_ACCESS_DENIED;
      return err ? err : base.store->ClearKey(base.id, base.path);
    }
    // The target of a predefined handle, such as the user's whole branch, cannot be removed
    // through that handle.
    if (base.predefined) return ERROR_ACCESS_DENIED;
    if (!MayWrite(base.path)) return ERROR_ACCESS_DENIED;
    return base.store->DeleteKey(base.id, base.path, recursive);
  }
  KeyRef target;
  // KEY_READ suffices to find the key; whether it may go is decided by MayWrite on its own path.
  err = OpenBelow(base, sub_key, KEY_READ, &target);
  if (err) return err;
  if (!MayWrite(target.path)) return ERROR_ACCESS_DENIED;
  return target.store->DeleteKey(target.id, target.path, recursive);
}

template <class Char>
DWORD QueryInfo(HKEY key, Char* key_class, LPDWORD class_chars, LPDWORD sub_keys,
                LPDWORD max_sub_key_len, LPDWORD max_class_len, LPDWORD values,
                LPDWORD max_value_name_len, LPDWORD max_value_len, LPDWORD sd_size,
                PFILETIME last_write) {
  KeyRef ref;
  DWORD err = ResolveKey(key, &ref);
  if (!err) err = Need(ref, KEY_QUERY_VALUE);
  if (err) return err;
  RegKeyInfo info;
  // Lengths come from the store in UTF-16 units; the narrow form has to replace them.
  err = ref.store->QueryInfo(ref.id, &info);
  if (err) return err;
  constexpr bool kNarrow = sizeof(Char) == 1;
  if constexpr (kNarrow) {
    // Lengths count UTF-8 bytes in the narrow form.
    std::vector<std::u16string> names;
    err = ref.store->AllSubKeyNames(ref.id, &names);
    if (err) return err;
    // The maximum cannot be converted, since the longest name in UTF-16 need not be the longest in
    // UTF-8: "abc" has 3 units and 3 bytes, "€€" 2 units and 6 bytes. So all names are read and
    // measured, which makes the narrow query dearer than the wide one.
    info.max_sub_key_len = 0;
    for (const auto& n : names)
      info.max_sub_key_len = std::max<DWORD>(info.max_sub_key_len, static_cast<DWORD>(Utf16ToUtf8Lossy(n).size()));
    std::vector<RegValueRecord> vals;
    err = ref.store->AllValues(ref.id, &vals);
    if (err) return err;
    info.max_value_name_len = 0;
    info.max_value_len = 0;
    for (const auto& v : vals) {
      info.max_value_name_len = std::max<DWORD>(info.max_value_name_len, static_cast<DWORD>(Utf16ToUtf8Lossy(v.name).size()));
      // String data is measured after conversion, as RegQueryValueExA and RegEnumValueA return it;
      // other data keeps its stored size.
      size_t len = IsStringType(v.type) ? StringDataToUtf8(v.data).size() : v.data.size();
      info.max_value_len = std::max<DWORD>(info.max_value_len, static_cast<DWORD>(len));
    }
  }
  std::basic_string<Char> cls;
  if constexpr (kNarrow) {
    cls = Utf16ToUtf8Lossy(info.key_class);
  } else {
    cls = info.key_class;
  }
  // A class buffer that is too short ends the call before any other output is written.
  // *class_chars then holds the length without terminator, so the buffer needs one character more
  // than that.
  if (class_chars) {
    if (key_class) {
      if (*class_chars <= cls.size()) {
        *class_chars = static_cast<DWORD>(cls.size());
        return ERROR_MORE_DATA;
      }
      std::memcpy(key_class, cls.data(), cls.size() * sizeof(Char));
      key_class[cls.size()] = 0;
    }
    *class_chars = static_cast<DWORD>(cls.size());
  } else if (key_class) {
    // A class buffer without its length cannot be filled within bounds.
    return ERROR_INVALID_PARAMETER;
  }
  if (sub_keys) *sub_keys = info.sub_keys;
  if (max_sub_key_len) *max_sub_key_len = info.max_sub_key_len;
  if (max_class_len) *max_class_len = info.max_class_len;
  if (values) *values = info.values;
  if (max_value_name_len) *max_value_name_len = info.max_value_name_len;
  if (max_value_len) *max_value_len = info.max_value_len;
  // Reported as 0 for any key.
  if (sd_size) *sd_size = 0;
  if (last_write) *last_write = FileTimeFromU64(static_cast<ULONGLONG>(info.last_write));
  return ERROR_SUCCESS;
}

// The RegGetValue rules, on UTF-16 data; `narrow` converts string results.
DWORD GetValue(HKEY key, LPCWSTR sub_key, const std::u16string& name, DWORD flags, LPDWORD type,
               PVOID data, LPDWORD data_size, bool narrow) {
  // The filter holds the types that the caller accepts; with none of them no value could match, so
  // that counts as a wrong argument.
  DWORD filter = flags & RRF_RT_ANY;
  if (filter == 0 || (data && !data_size)) return ERROR_INVALID_PARAMETER;
  // Without RRF_NOEXPAND such a value has become REG_SZ by the time of the type check, so asking
  // for REG_EXPAND_SZ would contradict itself. RRF_RT_ANY is exempt because it accepts either
  // type.
  if (filter != RRF_RT_ANY && (filter & RRF_RT_REG_EXPAND_SZ) && !(flags & RRF_NOEXPAND)) {
    return ERROR_INVALID_PARAMETER;
  }
  // The caller's buffer size: *data_size is overwritten with the size needed.
  const DWORD buffer_size = data_size ? *data_size : 0;
  // Failures from here on go through `fail`, so RRF_ZEROONFAILURE holds for all of them. The
  // argument errors above return directly and leave the buffer alone.
  auto fail = [&](DWORD err) {
    if ((flags & RRF_ZEROONFAILURE) && data && buffer_size) std::memset(data, 0, buffer_size);
    return err;
  };
  KeyRef ref;
  DWORD err = OpenTemporary(key, sub_key, KEY_QUERY_VALUE, &ref);
  if (!err) err = Need(ref, KEY_QUERY_VALUE);
  RegValueRecord rec;
  if (!err) err = ref.store->GetValue(ref.id, name, &rec);
  if (err) return fail(err);
  DWORD t = rec.type;
  std::string bytes = std::move(rec.data);
  if (t == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
    std::u16string w(bytes.size() / 2, u'\0');
    if (!w.empty()) std::memcpy(w.data(), bytes.data(), w.size() * 2);
    // Stored data may or may not contain a terminator. Cutting at the first zero and adding one
    // after the expansion gives exactly one in both cases.
    size_t nul = w.find(u'\0');
    if (nul != std::u16string::npos) w.resize(nul);
    w = ExpandEnvironment(w);
    w.push_back(u'\0');
    bytes.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    // From here on the value counts as REG_SZ: it passes a filter of RRF_RT_REG_SZ and is reported
    // with that type.
    t = REG_SZ;
  }
  // Stays 0 for types without a filter bit, so only RRF_RT_ANY lets those through.
  DWORD bit = 0;
  switch (t) {
    case REG_NONE: bit = RRF_RT_REG_NONE; break;
    case REG_SZ: bit = RRF_RT_REG_SZ; break;
    case REG_EXPAND_SZ: bit = RRF_RT_REG_EXPAND_SZ; break;
    case REG_BINARY: bit = RRF_RT_REG_BINARY; break;
    case REG_DWORD: bit = RRF_RT_REG_DWORD; break;
    case REG_MULTI_SZ: bit = RRF_RT_REG_MULTI_SZ; break;
    case REG_QWORD: bit = RRF_RT_REG_QWORD; break;
    default: break;
  }
  if (filter != RRF_RT_ANY && !(filter & bit)) return fail(ERROR_UNSUPPORTED_TYPE);
  // Holds for any filter, so a caller that reads a REG_DWORD into a 4 byte variable does not get a
  // value of another length.
  if (t == REG_DWORD && bytes.size() != 4) return fail(ERROR_DATATYPE_MISMATCH);
  if (t == REG_QWORD && bytes.size() != 8) return fail(ERROR_DATATYPE_MISMATCH);
  // RRF_RT_DWORD / RRF_RT_QWORD admit binary data of exactly that size.
  if (t == REG_BINARY && filter == RRF_RT_DWORD && bytes.size() != 4) {
    return fail(ERROR_DATATYPE_MISMATCH);
  }
  // Compares the whole filter and not one bit: if the caller accepts further types as well, binary
  // data of any length is let through.
  if (t == REG_BINARY && filter == RRF_RT_QWORD && bytes.size() != 8) {
    return fail(ERROR_DATATYPE_MISMATCH);
  }
  if (IsStringType(t)) {
    // The result is always terminated (twice for REG_MULTI_SZ).
    if (bytes.size() % 2) bytes.pop_back();
    // Tells whether the UTF-16 unit at that place from the end is zero, 1 being the last. Data too
    // short to have such a unit gives false.
    auto unit = [&](size_t from_end) {
      return bytes.size() >= 2 * from_end &&
             bytes[bytes.size() - 2 * from_end] == 0 && bytes[bytes.size() - 2 * from_end + 1] == 0;
    };
    if (!unit(1)) bytes.append(2, '\0');
    // A list holding just "a" without terminators has 2 bytes, gets 4 by the line above and 6
    // here. An empty list stays at one terminator, because its 2 bytes do not exceed the limit.
    if (t == REG_MULTI_SZ && bytes.size() > 2 && !unit(2)) bytes.append(2, '\0');
    // Converted after the terminators are in place, so the size reported to narrow callers
    // includes them.
    if (narrow) bytes = StringDataToUtf8(bytes);
  }
  // The type is stored before the copy, so the caller learns it even when the buffer turns out too
  // small. A size query likewise reports the size after expansion and termination.
  if (type) *type = t;
  err = CopyOut(bytes, static_cast<LPBYTE>(data), data_size);
  return err ? fail(err) : ERROR_SUCCESS;
}

template <class Char>
DWORD EnumKey(HKEY key, DWORD index, Char* name, LPDWORD name_chars, Char* key_class,
              LPDWORD class_chars, PFILETIME last_write) {
  if (!name || !name_chars) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  DWORD err = ResolveKey(key, &ref);
  if (!err) err = Need(ref, KEY_ENUMERATE_SUB_KEYS);
  if (err) return err;
  std::u16string wname, wclass;
  int64_t written = 0;
  err = ref.store->EnumKey(ref.id, index, &wname, &wclass, &written);
  if (err) return err;
  if constexpr (sizeof(Char) == 1) {
    // The name is copied before the class, so a class buffer that is too short fails the call with
    // the name already written.
    err = CopyName(Utf16ToUtf8Lossy(wname), name, name_chars);
    if (!err && key_class) err = CopyName(Utf16ToUtf8Lossy(wclass), key_class, class_chars);
  } else {
    err = CopyName(wname, name, name_chars);
    if (!err && key_class) err = CopyName(wclass, key_class, class_chars);
  }
  if (err) return err;
  if (last_write) *last_write = FileTimeFromU64(static_cast<ULONGLONG>(written));
  return ERROR_SUCCESS;
}

template <class Char>
DWORD EnumValue(HKEY key, DWORD index, Char* name, LPDWORD name_chars, LPDWORD type, LPBYTE data,
                LPDWORD data_size) {
  // A name buffer is required even if the caller wants only the data.
  if (!name || !name_chars || (data && !data_size)) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  DWORD err = ResolveKey(key, &ref);
  if (!err) err = Need(ref, KEY_QUERY_VALUE);
  if (err) return err;
  RegValueRecord rec;
  err = ref.store->EnumValue(ref.id, index, &rec);
  if (err) return err;
  if constexpr (sizeof(Char) == 1) {
    err = CopyName(Utf16ToUtf8Lossy(rec.name), name, name_chars);
    if (IsStringType(rec.type)) rec.data = StringDataToUtf8(rec.data);
  } else {
    err = CopyName(rec.name, name, name_chars);
  }
  // When the name does not fit, type and data size stay unwritten. When only the data does not
  // fit, name and type are there already and *data_size holds the size needed.
  if (err) return err;
  if (type) *type = rec.type;
  return CopyOut(rec.data, data, data_size);
}

}  // namespace

// Root may write anywhere, other users only in their own branch of HKEY_USERS. `path` has to be
// folded, as the comparison is exact.
bool MayWrite(const std::u16string& path) {
  if (geteuid() == 0) return true;
  std::u16string own = u"HKEY_USERS\\" + UidName();
  // The prefix must end at a path separator: for user 100, HKEY_USERS\1000\X begins with
  // HKEY_USERS\100, but the next character is "0" and not a backslash, so it is refused.
  return path.size() >= own.size() && path.compare(0, own.size(), own) == 0 &&
         (path.size() == own.size() || path[own.size()] == u'\\');
}

// Splits a sub key and drops Wow6432Node directly below Software or Software\Classes, so both
// registry views lead to the same key: below HKEY_LOCAL_MACHINE, Software\Wow6432Node\X gives
// Software and X. Elsewhere the name is an ordinary component.
std::vector<std::u16string> KeyComponents(const std::u16string& base_path,
                                          std::u16string_view sub_key) {
  auto base = SplitRegistryPath(base_path);
  // Seeded from the base path, so that the node is also recognised as first component below a
  // handle that is already at Software.
  std::u16string prev = base.empty() ? u"" : base.back();
  std::u16string prev2 = base.size() < 2 ? u"" : base[base.size() - 2];
  std::vector<std::u16string> out;
  for (auto& c : SplitRegistryPath(sub_key)) {
    std::u16string folded = FoldRegistryName(c);
    if (folded == u"WOW6432NODE" && (prev == u"SOFTWARE" || (prev == u"CLASSES" && prev2 == u"SOFTWARE"))) {
      // `prev` is left as it was, so a second Wow6432Node in a row is dropped as well.
      continue;
    }
    prev2 = prev;
    prev = folded;
    // The caller's spelling is passed on; folding serves the comparison only.
    out.push_back(std::move(c));
  }
  return out;
}

// Gives the key calls one view of predefined and opened handles. `out` is filled only on success.
DWORD ResolveKey(HKEY key, KeyRef* out) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (IsPredefined(key)) {
    DWORD err = ERROR_SUCCESS;
    auto store = RegistryStore::ForCurrentInstance(&err);
    if (!store) return err;
    RegKeyId machine, users;
    store->HiveRoot(u"HKEY_LOCAL_MACHINE", &machine);
    store->HiveRoot(u"HKEY_USERS", &users);
    RegKeyId id = 0;
    std::u16string path;
    uintptr_t v = RawKey(key);
    if (v == RawKey(HKEY_LOCAL_MACHINE)) {
      id = machine;
      path = u"HKEY_LOCAL_MACHINE";
    } else if (v == RawKey(HKEY_USERS)) {
      id = users;
      path = u"HKEY_USERS";
    } else if (v == RawKey(HKEY_CURRENT_USER)) {
      // `true` creates the user's branch when it is missing, so HKEY_CURRENT_USER works from its
      // first use. The path is built from the same UidName as in MayWrite, which gives the user
      // write access to it.
      err = store->Resolve(users, {UidName()}, true, u"", &id, nullptr);
      path = u"HKEY_USERS\\" + UidName();
    } else if (v == RawKey(HKEY_CLASSES_ROOT)) {
      // HKEY_CLASSES_ROOT is the machine's class key alone, with nothing merged in from the user's
      // branch. Its path lies outside HKEY_USERS, so only root may write there. The path is
      // spelled in upper case to match folded paths.
      err = store->Resolve(machine, {u"Software", u"Classes"}, true, u"", &id, nullptr);
      path = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\CLASSES";
    } else if (v == RawKey(HKEY_CURRENT_CONFIG)) {
      err = store->Resolve(machine, {u"System", u"CurrentControlSet", u"Hardware Profiles", u"Current"},
                           true, u"", &id, nullptr);
      path = u"HKEY_LOCAL_MACHINE\\SYSTEM\\CURRENTCONTROLSET\\HARDWARE PROFILES\\CURRENT";
    } else {
      // Within the predefined range, but without a key behind it here, such as
      // HKEY_PERFORMANCE_DATA.
      return ERROR_INVALID_HANDLE;
    }
    if (err) return err;
    out->store = std::move(store);
    out->id = id;
    out->path = std::move(path);
    // Predefined keys are not opened with chosen rights, so theirs follow from the path.
    out->access = MayWrite(out->path) ? KEY_ALL_ACCESS : KEY_READ;
    out->predefined = true;
    // No handle object stands behind a predefined key; a KeyRef that is used again must not keep
    // an earlier one alive.
    out->object.reset();
    return ERROR_SUCCESS;
  }
  // The typed lookup also turns away valid handles of other kinds, such as events.
  auto object = LookupHandleAs<RegistryKey>(key);
  if (!object) return ERROR_INVALID_HANDLE;
  out->store = object->store();
  out->id = object->id();
  out->path = object->path();
  out->access = object->access();
  out->predefined = false;
  // Moved last, after its fields have been read. Holding the object keeps it alive for the rest of
  // the call even if another thread closes the handle.
  out->object = std::move(object);
  return ERROR_SUCCESS;
}

// Watches set through this handle end with it, so none stays registered for a key object that is
// gone.
void RegistryKey::OnHandleClosed() { CancelWatchesOf(this); }

}  // namespace zyl::platform

using namespace zyl::platform;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM desired, PHKEY result) {
  (void)options;
  if (!result) return ERROR_INVALID_PARAMETER;
  KeyRef base;
  DWORD err = ResolveKey(key, &base);
  if (err) return err;
  KeyRef target;
  // A null or empty sub key opens the same key again, as a new handle with rights of its own.
  err = OpenBelow(base, Wide(sub_key), desired, &target);
  if (err) return err;
  return NewHandle(target, result);
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired, PHKEY result) {
  std::u16string w;
  DWORD err = FromUtf8(sub_key, &w);
  return err ? err : RegOpenKeyExW(key, w.c_str(), options, desired, result);
}

LSTATUS RegOpenKeyW(HKEY key, LPCWSTR sub_key, PHKEY result) {
  // MAXIMUM_ALLOWED gives full access where the user may write and read access elsewhere, so a
  // missing write right does not fail the open.
  return RegOpenKeyExW(key, sub_key, 0, MAXIMUM_ALLOWED, result);
}

LSTATUS RegOpenKeyA(HKEY key, LPCSTR sub_key, PHKEY result) {
  return RegOpenKeyExA(key, sub_key, 0, MAXIMUM_ALLOWED, result);
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD, LPWSTR key_class, DWORD options,
                        REGSAM desired, const SECURITY_ATTRIBUTES*, PHKEY result,
                        LPDWORD disposition) {
  // The Ex forms insist on a sub key, while RegCreateKeyW and RegCreateKeyA take null as the key
  // itself.
  if (!sub_key) return ERROR_INVALID_PARAMETER;
  return CreateKey(key, sub_key, Wide(key_class), options, desired, result, disposition);
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD, LPSTR key_class, DWORD options,
                        REGSAM desired, const SECURITY_ATTRIBUTES*, PHKEY result,
                        LPDWORD disposition) {
  if (!sub_key) return ERROR_INVALID_PARAMETER;
  std::u16string w, c;
  DWORD err = FromUtf8(sub_key, &w);
  if (!err) err = FromUtf8(key_class, &c);
  return err ? err : CreateKey(key, w, c, options, desired, result, disposition);
}

LSTATUS RegCreateKeyW(HKEY key, LPCWSTR sub_key, PHKEY result) {
  return CreateKey(key, Wide(sub_key), u"", 0, MAXIMUM_ALLOWED, result, nullptr);
}

LSTATUS RegCreateKeyA(HKEY key, LPCSTR sub_key, PHKEY result) {
  // Null is replaced by an empty string to get past the null check of RegCreateKeyExA.
  return RegCreateKeyExA(key, sub_key ? sub_key : "", 0, nullptr, 0, MAXIMUM_ALLOWED, nullptr,
                         result, nullptr);
}

LSTATUS RegOpenCurrentUser(REGSAM desired, PHKEY result) {
  return RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, desired, result);
}

LSTATUS RegCloseKey(HKEY key) {
  // Predefined keys have no entry in the handle table, so closing one does nothing and succeeds.
  if (IsPredefined(key)) return ERROR_SUCCESS;
  // The type is checked before the removal, so a handle of another kind is not closed through this
  // call. The removal can still fail if another thread closed the key in between.
  if (!LookupHandleAs<RegistryKey>(key)) return ERROR_INVALID_HANDLE;
  return RemoveHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegFlushKey(HKEY key) {
  KeyRef ref;
  DWORD err = ResolveKey(key, &ref);
  // The handle only selects the store; the flush takes no key and concerns the store as a whole.
  return err ? err : ref.store->Flush();
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD data_size) {
  if (data && !data_size) return ERROR_INVALID_PARAMETER;
  RegValueRecord rec;
  DWORD err = QueryValue(key, Wide(value_name), &rec);
  if (err) return err;
  if (type) *type = rec.type;
  // Data goes out as stored: no terminator is added and nothing is expanded, unlike in
  // RegGetValueW.
  return CopyOut(rec.data, data, data_size);
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD data_size) {
  if (data && !data_size) return ERROR_INVALID_PARAMETER;
  std::u16string w;
  DWORD err = FromUtf8(value_name, &w);
  RegValueRecord rec;
  if (!err) err = QueryValue(key, w, &rec);
  if (err) return err;
  if (type) *type = rec.type;
  // Converted before the copy, so the size check and the reported size refer to the UTF-8 form.
  if (IsStringType(rec.type)) rec.data = StringDataToUtf8(rec.data);
  return CopyOut(rec.data, data, data_size);
}

LSTATUS RegGetValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name, DWORD flags, LPDWORD type,
                     PVOID data, LPDWORD data_size) {
  return GetValue(key, sub_key, Wide(value_name), flags, type, data, data_size, false);
}

LSTATUS RegGetValueA(HKEY key, LPCSTR sub_key, LPCSTR value_name, DWORD flags, LPDWORD type,
                     PVOID data, LPDWORD data_size) {
  std::u16string s, v;
  DWORD err = FromUtf8(sub_key, &s);
  if (!err) err = FromUtf8(value_name, &v);
  if (err) return err;
  return GetValue(key, sub_key ? s.c_str() : nullptr, v, flags, type, data, data_size, true);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD, DWORD type, const BYTE* data,
                       DWORD data_size) {
  return SetValue(key, Wide(value_name), type, data, data_size);
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR value_name, DWORD, DWORD type, const BYTE* data,
                       DWORD data_size) {
  // Tested before the conversion, which would otherwise read from the null pointer.
  if (!data && data_size) return ERROR_NOACCESS;
  std::u16string w;
  DWORD err = FromUtf8(value_name, &w);
  if (err) return err;
  if (IsStringType(type)) {
    std::string converted;
    err = StringDataFromUtf8(data, data_size, &converted);
    if (err) return err;
    // Only string data takes this way. `converted` has to outlive the call, since it owns the
    // bytes.
    return SetValue(key, w, type, reinterpret_cast<const BYTE*>(converted.data()),
                    static_cast<DWORD>(converted.size()));
  }
  return SetValue(key, w, type, data, data_size);
}

LSTATUS RegSetKeyValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name, DWORD type, LPCVOID data,
                        DWORD data_size) {
  // Without a sub key the handle's own rights decide and no temporary handle is needed.
  if (!sub_key || !*sub_key) {
    return SetValue(key, Wide(value_name), type, static_cast<const BYTE*>(data), data_size);
  }
  HKEY sub = nullptr;
  // A missing sub key is created. The temporary handle gets just the right to set values and is
  // closed whether or not the write succeeds.
  DWORD err = CreateKey(key, sub_key, u"", 0, KEY_SET_VALUE, &sub, nullptr);
  if (err) return err;
  err = SetValue(sub, Wide(value_name), type, static_cast<const BYTE*>(data), data_size);
  RegCloseKey(sub);
  return err;
}

LSTATUS RegSetKeyValueA(HKEY key, LPCSTR sub_key, LPCSTR value_name, DWORD type, LPCVOID data,
                        DWORD data_size) {
  // `sub` stays equal to `key` unless a temporary handle is opened; the comparison at the end
  // keeps the caller's own handle from being closed.
  HKEY sub = key;
  DWORD err = ERROR_SUCCESS;
  if (sub_key && *sub_key) err = RegCreateKeyExA(key, sub_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &sub, nullptr);
  if (err) return err;
  err = RegSetValueExA(sub, value_name, 0, type, static_cast<const BYTE*>(data), data_size);
  if (sub != key) RegCloseKey(sub);
  return err;
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR value_name) {
  KeyRef ref;
  DWORD err = ResolveKey(key, &ref);
  if (!err) err = Need(ref, KEY_SET_VALUE);
  if (!err && !MayWrite(ref.path)) err = ERROR_ACCESS_DENIED;
  if (!err) err = ref.store->DeleteValue(ref.id, ref.path, Wide(value_name));
  return err;
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR value_name) {
  std::u16string w;
  DWORD err = FromUtf8(value_name, &w);
  return err ? err : RegDeleteValueW(key, w.c_str());
}

LSTATUS RegDeleteKeyValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name) {
  KeyRef ref;
  // The sub key is opened, not created: deleting a value below a missing key reports the error of
  // the open.
  DWORD err = OpenTemporary(key, sub_key, KEY_SET_VALUE, &ref);
  if (!err) err = Need(ref, KEY_SET_VALUE);
  if (!err && !MayWrite(ref.path)) err = ERROR_ACCESS_DENIED;
  if (!err) err = ref.store->DeleteValue(ref.id, ref.path, Wide(value_name));
  return err;
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR sub_key) {
  // Null is refused, but an empty string goes on and stands for the key behind the handle.
  if (!sub_key) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, sub_key, false, false);
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR sub_key) {
  if (!sub_key) return ERROR_INVALID_PARAMETER;
  std::u16string w;
  DWORD err = FromUtf8(sub_key, &w);
  return err ? err : DeleteKey(key, w.c_str(), false, false);
}

// The view flags can be ignored, as both views share one key (see KeyComponents).
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR sub_key, REGSAM, DWORD) { return RegDeleteKeyW(key, sub_key); }

LSTATUS RegDeleteKeyExA(HKEY key, LPCSTR sub_key, REGSAM, DWORD) { return RegDeleteKeyA(key, sub_key); }

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR sub_key) { return DeleteKey(key, sub_key, true, true); }

LSTATUS RegDeleteTreeA(HKEY key, LPCSTR sub_key) {
  std::u16string w;
  DWORD err = FromUtf8(sub_key, &w);
  // Null stays null; like an empty string, it makes DeleteKey empty the key and keep it.
  return err ? err : DeleteKey(key, sub_key ? w.c_str() : nullptr, true, true);
}

// Copies the values of one key, then its sub keys depth first. A failure stops the copy and leaves
// in `dest` what has been written so far.
LSTATUS RegCopyTreeW(HKEY key, LPCWSTR sub_key, HKEY dest) {
  if (dest == nullptr) return ERROR_INVALID_HANDLE;
  HKEY from = nullptr;
  LSTATUS status = RegOpenKeyExW(key, sub_key ? sub_key : u"", 0, KEY_READ, &from);
  if (status != ERROR_SUCCESS) return status;
  DWORD sub_keys = 0, max_sub_key = 0, values = 0, max_name = 0, max_data = 0;
  status = RegQueryInfoKeyW(from, nullptr, nullptr, nullptr, &sub_keys, &max_sub_key, nullptr, &values,
                            &max_name, &max_data, nullptr, nullptr);
  // One buffer serves value names and sub key names, hence the larger maximum; the extra unit is
  // for the terminator. The extra byte in `data` keeps its pointer usable when all values are
  // empty.
  std::vector<WCHAR> name(static_cast<size_t>(std::max(max_name, max_sub_key)) + 1);
  std::vector<BYTE> data(static_cast<size_t>(max_data) + 1);
  for (DWORD i = 0; status == ERROR_SUCCESS && i < values; ++i) {
    // Both sizes are set again in each round, because the enumeration overwrites them with the
    // lengths of the current entry.
    DWORD name_chars = static_cast<DWORD>(name.size());
    DWORD data_size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    status = RegEnumValueW(from, i, name.data(), &name_chars, nullptr, &type, data.data(), &data_size);
    if (status == ERROR_SUCCESS) status = RegSetValueExW(dest, name.data(), 0, type, data.data(), data_size);
  }
  for (DWORD i = 0; status == ERROR_SUCCESS && i < sub_keys; ++i) {
    DWORD name_chars = static_cast<DWORD>(name.size());
    status = RegEnumKeyExW(from, i, name.data(), &name_chars, nullptr, nullptr, nullptr, nullptr);
    // The child is created with read and write rights and without a class, so class names are not
    // carried over.
    HKEY child = nullptr;
    if (status == ERROR_SUCCESS)
      status = RegCreateKeyExW(dest, name.data(), 0, nullptr, 0, KEY_WRITE | KEY_READ, nullptr, &child, nullptr);
    if (status == ERROR_SUCCESS) {
      // The recursion opens its source by name below `from` and has buffers of its own, so `name`
      // stays valid for this level.
      status = RegCopyTreeW(from, name.data(), child);
      RegCloseKey(child);
    }
  }
  RegCloseKey(from);
  return status;
}

// Unlike RegDeleteTreeW, this removes the key itself too when no sub key is given.
LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR sub_key) { return DeleteKey(key, sub_key, true, false); }

LSTATUS SHDeleteValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name) {
  return RegDeleteKeyValueW(key, sub_key, value_name);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD,
                      LPWSTR key_class, LPDWORD class_chars, PFILETIME last_write) {
  return EnumKey(key, index, name, name_chars, key_class, class_chars, last_write);
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_chars, LPDWORD,
                      LPSTR key_class, LPDWORD class_chars, PFILETIME last_write) {
  // The type of the name buffer selects the narrow form of the template, which converts name and
  // class to UTF-8.
  return EnumKey(key, index, name, name_chars, key_class, class_chars, last_write);
}

LSTATUS RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD name_chars) {
  // The type has to be spelled out, since it cannot be deduced from the null class pointer. The
  // length is a local copy, so the caller has to rely on the terminator.
  return EnumKey<WCHAR>(key, index, name, &name_chars, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD,
                      LPDWORD type, LPBYTE data, LPDWORD data_size) {
  return EnumValue(key, index, name, name_chars, type, data, data_size);
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD name_chars, LPDWORD,
                      LPDWORD type, LPBYTE data, LPDWORD data_size) {
  // The data size counts UTF-8 bytes for string types and stored bytes for the others.
  return EnumValue(key, index, name, name_chars, type, data, data_size);
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR key_class, LPDWORD class_chars, LPDWORD,
                         LPDWORD sub_keys, LPDWORD max_sub_key_len, LPDWORD max_class_len,
                         LPDWORD values, LPDWORD max_value_name_len, LPDWORD max_value_len,
                         LPDWORD security_descriptor_size, PFILETIME last_write) {
  return QueryInfo(key, key_class, class_chars, sub_keys, max_sub_key_len, max_class_len, values,
                   max_value_name_len, max_value_len, security_descriptor_size, last_write);
}

LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR key_class, LPDWORD class_chars, LPDWORD,
                         LPDWORD sub_keys, LPDWORD max_sub_key_len, LPDWORD max_class_len,
                         LPDWORD values, LPDWORD max_value_name_len, LPDWORD max_value_len,
                         LPDWORD security_descriptor_size, PFILETIME last_write) {
  // Buffers sized from these maxima, plus one for the terminator of a name, fit the narrow
  // enumeration calls as long as the key does not change in between.
  return QueryInfo(key, key_class, class_chars, sub_keys, max_sub_key_len, max_class_len, values,
                   max_value_name_len, max_value_len, security_descriptor_size, last_write);
}
