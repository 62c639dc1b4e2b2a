/*
 * Widens text byte by byte into UTF-16, cutting it to leave room for the terminator; the capacity
 * must be at least 1.
 */
#include "example_text.h"

WCHAR* ExampleWide(const char* text, WCHAR* out, size_t capacity) {
  size_t i = 0;
  for (; text[i] != '\0' && i + 1 < capacity; ++i) out[i] = (WCHAR)(unsigned char)text[i];
  out[i] = 0;
  return out;
}
