// What the diagnosis-library stand-in of the tests records. The stand-in
// exports ElsmereDoubleState() returning this record.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/base/types.h"

struct ElsmereDoubleLine {
  DWORD type;
  DWORD level;
  std::u16string text;
};

struct ElsmereDoubleRecord {
  std::mutex lock;
  DWORD type_mask = 0xFFFFFFFFu;
  DWORD level_mask = 0xFFFFFFFFu;
  std::u16string module_name;
  int create_calls = 0;
  int close_calls = 0;
  int enabled_queries = 0;
  int (*info_callback)(const WCHAR*) = nullptr;
  std::vector<ElsmereDoubleLine> lines;
  std::vector<std::u16string> pages;
};

using ElsmereDoubleStateFn = ElsmereDoubleRecord* (*)();
