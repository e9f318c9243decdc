// A second process for the single-instance tests:
//   single_instance_peer <lock id> [--hold] [args...]
// Prints "handed-over" or "acquired". With --hold it keeps an acquired lock
// until killed.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string id = argv[1];
  bool hold = false;
  orlank::platform::SecondInstanceData mine;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--hold") {
      hold = true;
    } else {
      mine.args.push_back(argv[i]);
    }
  }
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) mine.workingDirectory = cwd;
  auto r = orlank::platform::AcquireOrHandOver(id, mine);
  if (!r) {
    std::printf("error: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", r->handedOver ? "handed-over" : "acquired");
  std::fflush(stdout);
  if (hold && !r->handedOver) {
    for (;;) ::pause();
  }
  return 0;
}
