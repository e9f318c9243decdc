// What the fuzz targets share. FUZZ_CHECK(cond, what) states a property: it
// aborts with the message when cond is false, so libFuzzer keeps the input
// as a crash. ScratchDir gives a target a folder of its own for the files an
// input becomes (made once per process, left for the system's cleaning of
// its temporary folder). Header-only; every target links orlank_core.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond, what)                                                 \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "fuzz property failed: %s (%s)\n", what, #cond);    \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

// A new folder "/tmp/orlank-fuzz-<name>-XXXXXX"; aborts when none can be made.
inline std::string ScratchDir(const std::string& name) {
  std::string tmpl = "/tmp/orlank-fuzz-" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "fuzz: cannot make %s\n", tmpl.c_str());
    std::abort();
  }
  return tmpl;
}
