/* Text helpers of the examples: the access layers take UTF-16 strings. */
#ifndef EXAMPLE_TEXT_H
#define EXAMPLE_TEXT_H

#include <zyl/win32.h>

/* Copies ASCII `text` into `out` (at most `capacity` - 1 characters) as
 * UTF-16; returns `out`. */
WCHAR* ExampleWide(const char* text, WCHAR* out, size_t capacity);

#endif
