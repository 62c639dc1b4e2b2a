/* Declares the base number that both peers build on. */
int low_value(void);
