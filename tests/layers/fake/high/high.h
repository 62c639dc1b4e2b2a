/* Declares the top layer's sum; takes no input and keeps no state. */
int high_value(void);
