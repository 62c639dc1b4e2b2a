#include "tools/zylreg/reg_file.h"

#include <cstdio>
#include <cstring>

#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"

namespace zyl::zylreg {
namespace {

using zyl::platform::Utf16ToUtf8Lossy;
using zyl::platform::Utf8ToUtf16;

bool Decode(const std::string& bytes, std::u16string* text, std::string* error, int* line) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2 != 0) {
      *error = "UTF-16 file with an odd number of bytes";
      return false;
    }
    text->assign((bytes.size() - 2) / 2, u'\0');
    if (!text->empty()) std::memcpy(text->data(), bytes.data() + 2, text->size() * 2);
    return true;
  }
  std::string_view view(bytes);
  if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  if (!Utf8ToUtf16(view, text)) {
    *error = "the file is neither UTF-16LE with BOM nor valid UTF-8";
    // Name the first line that does not convert.
    size_t start = 0;
    std::u16string unused;
    for (int n = 1; start <= view.size(); ++n) {
      size_t end = view.find('\n', start);
      if (end == std::string_view::npos) end = view.size();
      if (!Utf8ToUtf16(view.substr(start, end - start), &unused)) {
        *line = n;
        break;
      }
      start = end + 1;
    }
    return false;
  }
  return true;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string Trim(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && (IsSpace(s[e - 1]) || s[e - 1] == u'\r')) --e;
  return std::u16string(s.substr(b, e - b));
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads a quoted string starting at s[*pos] == '"'; leaves *pos after the
// closing quote.
bool ReadQuoted(const std::u16string& s, size_t* pos, std::u16string* out) {
  out->clear();
  size_t i = *pos + 1;
  while (i < s.size()) {
    char16_t c = s[i];
    if (c == u'"') {
      *pos = i + 1;
      return true;
    }
    if (c == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"')) {
      out->push_back(s[i + 1]);
      i += 2;
      continue;
    }
    out->push_back(c);
    ++i;
  }
  return false;
}

// The rest of a statement may hold only blanks and a comment.
bool OnlyCommentLeft(const std::u16string& s, size_t pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  return pos == s.size() || s[pos] == u';';
}

bool ParseHexBytes(const std::u16string& s, std::string* out) {
  out->clear();
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && IsSpace(s[i])) ++i;
  };
  skip();
  if (i == s.size() || s[i] == u';') return true;
  while (true) {
    skip();
    if (i >= s.size()) return false;
    int hi = i < s.size() ? HexDigit(s[i]) : -1;
    int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    if (hi < 0) return false;
    if (lo < 0) {
      // A single digit is one byte too ("1" = 01).
      out->push_back(static_cast<char>(hi));
      i += 1;
    } else {
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    skip();
    if (i == s.size() || s[i] == u';') return true;
    if (s[i] != u',') return false;
    ++i;
  }
}

}  // namespace

ParseResult ParseRegFile(const std::string& bytes) {
  ParseResult result;
  auto fail = [&](int line, std::string what) {
    result.ok = false;
    result.error_line = line;
    result.error = std::move(what);
    result.operations.clear();
    return result;
  };
  std::u16string text;
  std::string error;
  int bad_line = 1;
  if (!Decode(bytes, &text, &error, &bad_line)) return fail(bad_line, error);

  // Split into statements: physical lines joined at trailing backslashes.
  struct Statement {
    int line;
    std::u16string text;
  };
  std::vector<Statement> statements;
  {
    int line_no = 0;
    size_t pos = 0;
    Statement pending{0, u""};
    bool continuing = false;
    while (pos <= text.size()) {
      size_t end = text.find(u'\n', pos);
      if (end == std::u16string::npos) end = text.size();
      std::u16string line = Trim(std::u16string_view(text).substr(pos, end - pos));
      ++line_no;
      pos = end + 1;
      if (continuing) {
        pending.text += line;
      } else {
        pending = Statement{line_no, line};
      }
      // A backslash at the end continues only hex data ("...,\"), never a
      // key line or a quoted string that ends in a backslash.
      if (!pending.text.empty() && pending.text.back() == u'\\' && pending.text.front() != u'[' &&
          pending.text.find(u"=hex") != std::u16string::npos) {
        pending.text.pop_back();
        continuing = true;
        if (pos > text.size()) statements.push_back(pending);
        continue;
      }
      continuing = false;
      statements.push_back(pending);
      if (end == text.size()) break;
    }
  }

  size_t first = 0;
  while (first < statements.size() && statements[first].text.empty()) ++first;
  if (first == statements.size()) return fail(1, "the file is empty");
  bool regedit4 = false;
  if (statements[first].text == u"REGEDIT4") {
    regedit4 = true;
  } else if (statements[first].text != u"Windows Registry Editor Version 5.00") {
    return fail(statements[first].line, "missing header \"Windows Registry Editor Version 5.00\"");
  }

  std::u16string current_key;
  bool key_deleted = false;
  for (size_t n = first + 1; n < statements.size(); ++n) {
    const std::u16string& s = statements[n].text;
    int line = statements[n].line;
    if (s.empty() || s[0] == u';') continue;
    if (s[0] == u'[') {
      size_t close = s.rfind(u']');
      if (close == std::u16string::npos || !OnlyCommentLeft(s, close + 1)) {
        return fail(line, "key line without closing ']'");
      }
      bool remove = s.size() > 1 && s[1] == u'-';
      std::u16string path = s.substr(remove ? 2 : 1, close - (remove ? 2 : 1));
      if (path.empty()) return fail(line, "empty key name");
      result.operations.push_back({remove ? RegOperation::kDeleteKey : RegOperation::kKey, line, path, u"", 0, ""});
      current_key = path;
      key_deleted = remove;
      continue;
    }
    std::u16string name;
    size_t pos = 0;
    if (s[0] == u'@') {
      pos = 1;
    } else if (s[0] == u'"') {
      if (!ReadQuoted(s, &pos, &name)) return fail(line, "value name without closing quote");
    } else {
      return fail(line, "expected [key], \"name\"=value or @=value");
    }
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    if (pos >= s.size() || s[pos] != u'=') return fail(line, "expected '=' after the value name");
    ++pos;
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    if (current_key.empty()) return fail(line, "value before any [key]");
    if (key_deleted) return fail(line, "value under a deleted key");
    RegOperation op{RegOperation::kSetValue, line, current_key, name, 0, ""};
    std::u16string rest = s.substr(pos);
    if (!rest.empty() && rest[0] == u'-' && OnlyCommentLeft(rest, 1)) {
      op.kind = RegOperation::kDeleteValue;
    } else if (!rest.empty() && rest[0] == u'"') {
      size_t p = 0;
      std::u16string value;
      if (!ReadQuoted(rest, &p, &value)) return fail(line, "string data without closing quote");
      if (!OnlyCommentLeft(rest, p)) return fail(line, "text after the string data");
      op.type = REG_SZ;
      value.push_back(u'\0');
      op.data = Utf16Bytes(value);
    } else if (rest.compare(0, 6, u"dword:") == 0) {
      size_t p = 6;
      DWORD v = 0;
      int digits = 0;
      while (p < rest.size() && HexDigit(rest[p]) >= 0) {
        v = v * 16 + static_cast<DWORD>(HexDigit(rest[p]));
        ++p;
        ++digits;
      }
      if (digits == 0 || digits > 8 || !OnlyCommentLeft(rest, p)) return fail(line, "bad dword data");
      op.type = REG_DWORD;
      op.data.assign(reinterpret_cast<const char*>(&v), 4);
    } else if (rest.compare(0, 3, u"hex") == 0) {
      size_t p = 3;
      DWORD type = REG_BINARY;
      if (p < rest.size() && rest[p] == u'(') {
        size_t close = rest.find(u')', p);
        if (close == std::u16string::npos || close == p + 1 || close - p - 1 > 8) {
          return fail(line, "bad hex(type)");
        }
        type = 0;
        for (size_t i = p + 1; i < close; ++i) {
          int d = HexDigit(rest[i]);
          if (d < 0) return fail(line, "bad hex(type)");
          type = type * 16 + static_cast<DWORD>(d);
        }
        p = close + 1;
      }
      if (p >= rest.size() || rest[p] != u':') return fail(line, "expected ':' after hex");
      if (!ParseHexBytes(rest.substr(p + 1), &op.data)) return fail(line, "bad hex data");
      op.type = type;
      if (regedit4 && (type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
        std::u16string wide;
        if (!Utf8ToUtf16(op.data, &wide)) return fail(line, "bad 8-bit string data");
        op.data = Utf16Bytes(wide);
      }
    } else {
      return fail(line, "unknown value data");
    }
    result.operations.push_back(std::move(op));
  }
  result.ok = true;
  return result;
}

namespace {

std::u16string Escape(const std::u16string& s) {
  std::u16string out;
  for (char16_t c : s) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  return out;
}

// A REG_SZ that the quoted form can carry: one terminator at the end, no
// other NUL, no line break.
bool QuotedFormFits(const RegValue& v, std::u16string* text) {
  if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2) return false;
  std::u16string s(v.data.size() / 2, u'\0');
  std::memcpy(s.data(), v.data.data(), v.data.size());
  if (s.back() != u'\0') return false;
  s.pop_back();
  for (char16_t c : s)
    if (c == u'\0' || c == u'\r' || c == u'\n') return false;
  *text = s;
  return true;
}

}  // namespace

std::u16string FormatHeader() { return u"Windows Registry Editor Version 5.00\r\n\r\n"; }

std::u16string FormatKey(const std::u16string& path, const std::vector<RegValue>& values) {
  std::u16string out = u"[" + path + u"]\r\n";
  for (const auto& v : values) {
    std::u16string line = v.name.empty() ? u"@=" : u"\"" + Escape(v.name) + u"\"=";
    std::u16string text;
    if (QuotedFormFits(v, &text)) {
      line += u"\"" + Escape(text) + u"\"";
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
      DWORD d;
      std::memcpy(&d, v.data.data(), 4);
      char buf[16];
      std::snprintf(buf, sizeof(buf), "dword:%08x", d);
      line += std::u16string(buf, buf + std::strlen(buf));
    } else {
      char prefix[24];
      if (v.type == REG_BINARY) {
        std::snprintf(prefix, sizeof(prefix), "hex:");
      } else {
        std::snprintf(prefix, sizeof(prefix), "hex(%x):", v.type);
      }
      line += std::u16string(prefix, prefix + std::strlen(prefix));
      for (size_t i = 0; i < v.data.size(); ++i) {
        char b[4];
        std::snprintf(b, sizeof(b), "%02x", static_cast<unsigned char>(v.data[i]));
        line += std::u16string(b, b + 2);
        if (i + 1 < v.data.size()) {
          line += u',';
          if (line.size() > 76) {
            out += line + u"\\\r\n";
            line = u"  ";
          }
        }
      }
    }
    out += line + u"\r\n";
  }
  out += u"\r\n";
  return out;
}

std::string Utf16Bytes(const std::u16string& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

std::string EncodeUtf16File(const std::u16string& text) { return std::string("\xFF\xFE", 2) + Utf16Bytes(text); }

}  // namespace zyl::zylreg
