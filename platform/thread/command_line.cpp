/*
 * Walks the line once with a single index: a first loop takes the program name, where only quotes
 * matter, and a second takes the other arguments with backslash and quote rules. Quotes are
 * tracked per argument, and an unclosed one runs to the end of the line.
 */
#include "platform/thread/command_line.h"

namespace zyl::platform {
namespace {
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> args;
  size_t i = 0;
  const size_t n = line.size();
  // The program name.
  {
    std::u16string program;
    bool quoted = false;
    for (; i < n; ++i) {
      char16_t c = line[i];
      if (c == u'"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && IsBlank(c)) break;
      program += c;
    }
    // Only an empty line gives no arguments; " a" gives an empty program name and then "a".
    if (n == 0) return args;
    args.push_back(std::move(program));
  }
  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) break;
    std::u16string arg;
    bool quoted = false;
    while (i < n) {
      char16_t c = line[i];
      if (c == u'\\') {
        size_t slashes = 0;
        while (i < n && line[i] == u'\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == u'"') {
          // Three backslashes and a quote give one backslash and a literal quote; two give one
          // backslash and a quote that toggles.
          arg.append(slashes / 2, u'\\');
          if (slashes % 2 == 1) {
            arg += u'"';
            ++i;
          }
          // An even count leaves the quote for the next round.
        } else {
          arg.append(slashes, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          arg += u'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && IsBlank(c)) break;
      arg += c;
      ++i;
    }
    // Pushed even when empty, so a pair of quotes standing alone yields an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace zyl::platform
