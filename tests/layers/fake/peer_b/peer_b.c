/*
 * Computes the same 2 as peer_a, but from low directly, without including peer_a.
 */
#include "peer_b/peer_b.h"

#include "low/low.h"

int peer_b_value(void) { return low_value() + 1; }
