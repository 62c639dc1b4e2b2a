/* Declares the other summand, which high.c reads through this header. */
int peer_b_value(void);
