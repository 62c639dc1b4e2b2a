/*
 * Bottom of the chain: includes no header but its own.
 */
#include "low/low.h"

/* Both peers add 1 to this, so raising it by 1 raises high_value by 2. */
int low_value(void) { return 1; }
