// A cryptography library that lacks most entry points: the binder must
// report it as incomplete.
extern "C" long BCryptOpenAlgorithmProvider(void**, const char16_t*, const char16_t*, unsigned) {
  return 0;
}
