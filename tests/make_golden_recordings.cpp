// SPDX-License-Identifier: MIT
// Writes the golden recordings into a folder:
//   make_golden_recordings FOLDER
// scripts/make-golden-recordings.sh runs it for tests/data/.
#include <cstdio>
#include <string>

#include "golden_recordings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  for (const std::string& name : GoldenRecordingNames()) {
    const std::string path = std::string(argv[1]) + "/" + name;
    if (!WriteFileBytes(path, MakeGoldenRecording(name))) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
