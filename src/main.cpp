// orlank-file-migration-agent: process entry.
#include "entry/entry.h"

int main(int argc, char** argv) { return orlank::entry::Main(argc, argv); }
