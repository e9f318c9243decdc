// What every fuzz target uses to state a property: FUZZ_CHECK(cond, what)
// aborts with the message when cond is false, so libFuzzer keeps the input
// as a crash. Header-only; no state.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, what)                                                 \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "fuzz property failed: %s (%s)\n", what, #cond);    \
      std::abort();                                                            \
    }                                                                          \
  } while (0)
