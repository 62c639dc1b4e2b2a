// The central-communication server program.
#include "central/server/harbek_program.h"

int main(int argc, char** argv) { return HarbekMain(argc, argv); }
