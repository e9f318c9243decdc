// A second process for the Windows single-instance tests:
//   single_instance_peer <lock id> [args...]
// Exits 0 when it handed its arguments over, 3 when it acquired the lock
// itself (and releases it at once), 1 on an error.
#include <cstdio>
#include <string>

#include "core/path.h"
#include "platform/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  orlank::platform::SecondInstanceData mine;
  for (int i = 2; i < argc; ++i) mine.args.push_back(argv[i]);
  mine.workingDirectory = orlank::core::AbsPath(".").value_or("");
  auto r = orlank::platform::AcquireOrHandOver(argv[1], mine);
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().Message().c_str());
    return 1;
  }
  return r->handedOver ? 0 : 3;
}
