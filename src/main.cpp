// orlank-file-migration-agent: process entry.
#include "app/entry.h"

int main(int argc, char** argv) { return orlank::app::Main(argc, argv); }
