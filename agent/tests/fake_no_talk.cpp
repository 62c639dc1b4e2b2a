// A library that is no type server: it lacks the entry point.
extern "C" __attribute__((visibility("default"))) int ZylFakeNoTalkMarker() { return 1; }
