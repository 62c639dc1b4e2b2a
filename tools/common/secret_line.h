// Reading a secret (password, pass phrase) for the setup tools: one line
// from stdin, without echo when stdin is a terminal, so that it never
// appears on the command line or the screen. Header-only; the tool's main
// thread calls it.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace zyl::tools {

// Shows `prompt` on stderr when stdin is a terminal and reads one line; a
// trailing carriage return is dropped. False at the end of input before any
// line.
inline bool ReadSecretLine(const std::string& prompt, std::string* line) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool got = static_cast<bool>(std::getline(std::cin, *line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  if (got && !line->empty() && line->back() == '\r') line->pop_back();
  return got;
}

}  // namespace zyl::tools
