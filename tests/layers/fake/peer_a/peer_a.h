/* Declares one of the two summands of high_value. */
int peer_a_value(void);
