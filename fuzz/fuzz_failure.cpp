#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"

// An invariant that does not hold is a finding like a crash: stop loudly.
void fuzzFailure(const char* what, const std::string& detail) {
    std::fprintf(stderr, "invariant broken: %s: %s\n", what, detail.c_str());
    std::abort();
}
