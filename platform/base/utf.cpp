/*
 * Converts text between UTF-8 and UTF-16 by way of single code points. Each direction has one
 * worker that copies ASCII runs in bulk and handles the rest one sequence at a time; the public
 * functions only choose what ill-formed input does. Towards UTF-16 a template flag makes that
 * choice, towards UTF-8 a null or non-null replacement.
 */
#include "platform/base/utf.h"

namespace zyl::platform {

// Decodes one code point at in[i]; returns -1 when ill-formed and advances i
// past the bytes that were consumed (at least one).
int32_t DecodeUtf8(std::string_view in, size_t& i) {
  // The caller must ensure i < in.size(); the first byte is read unchecked.
  auto b0 = static_cast<unsigned char>(in[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  int32_t cp;
  // C0 and C1 could only begin overlong forms and F5 to FF only values beyond U+10FFFF, so they
  // fall through to the error branch, as do stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return -1;
  }
  ++i;
  for (int k = 1; k < len; ++k) {
    if (i >= in.size()) return -1;
    auto b = static_cast<unsigned char>(in[i]);
    // Second-byte limits exclude overlongs, surrogates and values > U+10FFFF.
    if (k == 1) {
      unsigned char lo = 0x80, hi = 0xBF;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
      // The offending byte is not consumed, so decoding resumes at it: E2 41 gives -1 and then
      // 'A'.
      if (b < lo || b > hi) return -1;
    } else if ((b & 0xC0) != 0x80) {
      return -1;
    }
    // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

// Expects a real code point; the -1 of DecodeUtf8 must be dealt with before the call.
void AppendUtf16(int32_t cp, std::u16string* out) {
  if (cp >= 0x10000) {
    // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200 give
    // DE00.
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(cp));
  }
}

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

template <bool kLossy>
bool ToUtf16(std::string_view in, std::u16string* out) {
  out->clear();
  // An upper bound: no sequence yields more units than it has bytes, so appending does not
  // reallocate.
  out->reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    // A run of ASCII bytes goes over as it is.
    size_t ascii = i;
    while (ascii < in.size() && static_cast<unsigned char>(in[ascii]) < 0x80) ++ascii;
    if (ascii != i) {
      const size_t at = out->size();
      out->resize(at + (ascii - i));
      for (char16_t* to = out->data() + at; i < ascii; ++i) *to++ = static_cast<char16_t>(in[i]);
      continue;
    }
    int32_t cp = DecodeUtf8(in, i);
    if (cp < 0) {
      if (!kLossy) return false;
      cp = 0xFFFD;
    }
    AppendUtf16(cp, out);
  }
  return true;
}

// An unpaired surrogate fails the conversion when `replacement` is null, else
// it becomes `*replacement` and sets *replaced.
bool ToUtf8(std::u16string_view in, std::string* out, const std::string_view* replacement,
            bool* replaced) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // A run of ASCII characters goes over as it is.
    size_t ascii = i;
    while (ascii < in.size() && in[ascii] < 0x80) ++ascii;
    if (ascii != i) {
      const size_t at = out->size();
      out->resize(at + (ascii - i));
      for (char* to = out->data() + at; i < ascii; ++i) *to++ = static_cast<char>(in[i]);
      // Otherwise i now stands on a non-ASCII unit, which the code below handles in this same
      // pass.
      if (i == in.size()) break;
    }
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra increment skips the low
      // half; the loop skips the high one.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (!replacement) return false;
      out->append(*replacement);
      *replaced = true;
      continue;
    }
    AppendUtf8(c, out);
  }
  return true;
}

}  // namespace

bool Utf8ToUtf16(std::string_view in, std::u16string* out) { return ToUtf16<false>(in, out); }
bool Utf16ToUtf8(std::u16string_view in, std::string* out) {
  // The null flag pointer is never written, since a null replacement returns before that point.
  return ToUtf8(in, out, nullptr, nullptr);
}

std::u16string Utf8ToUtf16Lossy(std::string_view in) {
  std::u16string out;
  ToUtf16<true>(in, &out);
  return out;
}

std::string Utf16ToUtf8Lossy(std::u16string_view in) {
  bool replaced = false;
  return Utf16ToUtf8Replacing(in, "\xEF\xBF\xBD", &replaced);
}

std::string Utf16ToUtf8Replacing(std::u16string_view in, std::string_view replacement,
                                 bool* replaced) {
  std::string out;
  *replaced = false;
  // With a replacement given the worker cannot fail, so its result is ignored.
  ToUtf8(in, &out, &replacement, replaced);
  return out;
}

size_t WideLength(const WCHAR* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace zyl::platform
