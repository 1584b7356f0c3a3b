// What the fuzzing harnesses link beside the core: the fuzzing side of the test
// support they share.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "temp_data_dir.h"

// A tree the harness cannot set up or use is no finding: stop at once.
void temp_dir_failed(const std::string& what) {
  std::fprintf(stderr, "fuzz support: %s\n", what.c_str());
  std::abort();
}
