// CIniHelper: the value syntax of ".dcf" lines and the normal form of the
// names of the distribution configuration, shared by every table.
//
// A line "key=value" is split at its first "="; the key is the trimmed text
// before it. The value is split into tokens at blanks and tab characters: a
// token that begins with "<?XML>" (any case) runs to the next blank or tab
// and keeps its text; a token that begins with "<" runs to the next ">" and
// is handed out without both brackets (tabs inside become blanks), and one
// whose ">" is missing takes the rest of the line (without the "<"). A value
// that holds a blank is written as "<" + value + ">" unless it holds
// "<?XML>", begins with "<" or ends with ">".
//
// Normal form of a name: trimmed of white space and upper-cased as a whole
// (the platform's rules), except that a name holding "<?XML>" (exact case)
// is only trimmed. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class CIniHelper {
 public:
  // False (nothing handed out) when the line has no "=" or begins with it.
  static bool SplitLine(std::u16string_view line, std::u16string* key,
                        std::vector<std::u16string>* tokens);
  // Splits a value into tokens (as SplitLine does behind the "=").
  static void SplitTokens(std::u16string_view value, std::vector<std::u16string>* tokens);
  // The text between "<" and ">" of a bracketed token, else the token.
  static std::u16string Unbracket(std::u16string_view token);
  static std::u16string BracketForWrite(std::u16string_view value);
  static std::u16string NormalForm(std::u16string_view name);
  static std::u16string Trim(std::u16string_view text);
  // Upper case of the trimmed string (also for names holding "<?XML>").
  static std::u16string UpperTrimmed(std::u16string_view text);
  // Upper case of the whole string, not trimmed.
  static std::u16string Upper(std::u16string_view text);
  static bool EqualNoCase(std::u16string_view a, std::u16string_view b);
};
