// A stand-in for the product's project explorer, for tests only (built as
// "OstlinExplorer" in a folder of its own, never shipped): writes its
// arguments after the program, one line each, and then "end" to the file
// named by QUARRIN_FAKE_EXPLORER_LOG, and ends.
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  const char* file = std::getenv("QUARRIN_FAKE_EXPLORER_LOG");
  if (file == nullptr) return 1;
  std::ofstream log(file, std::ios::app);
  for (int i = 1; i < argc; ++i) log << argv[i] << '\n';
  log << "end\n";
  return 0;
}
