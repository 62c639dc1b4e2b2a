/*
 * Adds the two peers' values, reaching low only through them: 2 + 2 = 4.
 */
#include "high/high.h"

#include "peer_a/peer_a.h"
#include "peer_b/peer_b.h"

int high_value(void) { return peer_a_value() + peer_b_value(); }
