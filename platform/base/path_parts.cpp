/*
 * Splits a path into drive, directory, name and extension, and joins such parts again, with one
 * template each for narrow and wide characters. Both check that the result fits before they copy
 * it, so a caller gets complete strings or an error, never a truncated part. The parts keep their
 * punctuation, which lets the output of a split be fed straight back into a join.
 */
#include "platform/base/path_parts.h"

#include <cerrno>
#include <string>

namespace {

template <class C>
bool IsSeparator(C c) {
  return c == '\\' || c == '/';
}

struct Part {
  size_t begin, length;
};

template <class C>
struct Output {
  C* buffer;
  size_t size;
};

template <class C>
void Clear(std::initializer_list<Output<C>> outputs) {
  for (const auto& o : outputs)
    if (o.buffer && o.size) o.buffer[0] = 0;
}

template <class C>
errno_t SplitPath(const C* path, C* drive, size_t drive_size, C* dir, size_t dir_size, C* fname, size_t fname_size,
                  C* ext, size_t ext_size) {
  std::initializer_list<Output<C>> outputs = {
      {drive, drive_size}, {dir, dir_size}, {fname, fname_size}, {ext, ext_size}};
  bool bad = !path;
  // An output is skipped by passing null together with size 0; one without the other is an error.
  for (const auto& o : outputs)
    if ((!o.buffer) != (o.size == 0)) bad = true;
  if (bad) {
    Clear(outputs);
    return EINVAL;
  }
  size_t n = std::char_traits<C>::length(path);
  size_t pos = 0;
  Part d{0, 0}, di{0, 0}, f{0, 0}, e{0, 0};
  if (n >= 2 && path[1] == ':') {
    d = {0, 2};
    pos = 2;
  }
  size_t last_separator = SIZE_MAX;
  for (size_t i = pos; i < n; ++i)
    if (IsSeparator(path[i])) last_separator = i;
  size_t name_start = pos;
  if (last_separator != SIZE_MAX) {
    // The directory keeps its last separator. "C:\dir\a.tar.gz" gives "C:", "\dir\", "a.tar" and
    // ".gz".
    di = {pos, last_separator + 1 - pos};
    name_start = last_separator + 1;
  }
  size_t dot = SIZE_MAX;
  // Searches the name alone, so "a.b/c" has no extension. The last dot wins, and ".profile" is all
  // extension with an empty name.
  for (size_t i = name_start; i < n; ++i)
    if (path[i] == '.') dot = i;
  if (dot != SIZE_MAX) {
    f = {name_start, dot - name_start};
    e = {dot, n - dot};
  } else {
    f = {name_start, n - name_start};
  }
  const Part parts[4] = {d, di, f, e};
  // k walks the parts in step with the outputs, so both lists must keep the same order.
  size_t k = 0;
  for (const auto& o : outputs) {
    // Room for the terminator is included: a drive needs 3 characters. Every size is checked
    // before the first copy.
    if (o.buffer && parts[k].length + 1 > o.size) {
      Clear(outputs);
      return ERANGE;
    }
    ++k;
  }
  k = 0;
  for (const auto& o : outputs) {
    if (o.buffer) {
      for (size_t i = 0; i < parts[k].length; ++i) o.buffer[i] = path[parts[k].begin + i];
      o.buffer[parts[k].length] = 0;
    }
    ++k;
  }
  return 0;
}

template <class C>
errno_t MakePath(C* path, size_t size, const C* drive, const C* dir, const C* fname, const C* ext) {
  if (!path || size == 0) return EINVAL;
  std::basic_string<C> out;
  if (drive && drive[0]) {
    // Takes the first character alone, so "C" and "C:" both give "C:".
    out.push_back(drive[0]);
    out.push_back(':');
  }
  if (dir && dir[0]) {
    out.append(dir);
    // Adds a backslash only where neither kind of separator ends the directory: "dir/" stays as it
    // is.
    if (!IsSeparator(out.back())) out.push_back('\\');
  }
  if (fname) out.append(fname);
  if (ext && ext[0]) {
    if (ext[0] != '.') out.push_back('.');
    out.append(ext);
  }
  // Building in a separate string leaves the target untouched until the length is known.
  // "C:\dir\a.tar.gz" has 15 characters and needs a size of 16.
  if (out.size() + 1 > size) {
    path[0] = 0;
    return ERANGE;
  }
  for (size_t i = 0; i < out.size(); ++i) path[i] = out[i];
  path[out.size()] = 0;
  return 0;
}

}  // namespace

errno_t _wsplitpath_s(const WCHAR* path, WCHAR* drive, size_t drive_size, WCHAR* dir, size_t dir_size, WCHAR* fname,
                      size_t fname_size, WCHAR* ext, size_t ext_size) {
  return SplitPath(path, drive, drive_size, dir, dir_size, fname, fname_size, ext, ext_size);
}
errno_t _splitpath_s(const char* path, char* drive, size_t drive_size, char* dir, size_t dir_size, char* fname,
                     size_t fname_size, char* ext, size_t ext_size) {
  return SplitPath(path, drive, drive_size, dir, dir_size, fname, fname_size, ext, ext_size);
}
errno_t _wmakepath_s(WCHAR* path, size_t size, const WCHAR* drive, const WCHAR* dir, const WCHAR* fname,
                     const WCHAR* ext) {
  return MakePath(path, size, drive, dir, fname, ext);
}
errno_t _makepath_s(char* path, size_t size, const char* drive, const char* dir, const char* fname, const char* ext) {
  return MakePath(path, size, drive, dir, fname, ext);
}
