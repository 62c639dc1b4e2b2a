/*
 * Builds on low alone and does not include peer_b: 1 + 1 = 2.
 */
#include "peer_a/peer_a.h"

#include "low/low.h"

int peer_a_value(void) { return low_value() + 1; }
