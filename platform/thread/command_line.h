// Splitting of a Windows command line into arguments.
//
// The rules of the C run-time's start-up code, which is what a started
// program sees: arguments are separated by blanks and tabs; double quotes
// group; 2n backslashes before a quote give n backslashes and the quote
// toggles quoting, 2n+1 give n backslashes and a literal quote; "" inside a
// quoted part gives a literal quote; backslashes elsewhere are literal. The
// first argument (the program) ends at the next blank outside quotes and
// takes no backslash escapes. Pure function; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zyl::platform {

std::vector<std::u16string> SplitCommandLine(std::u16string_view line);

}  // namespace zyl::platform
