// SPDX-License-Identifier: MIT
// A main for a fuzz harness without libFuzzer: feeds it every file named on
// the command line (a folder: every file in it), once each, so that the
// harness's properties hold over a corpus in any build and with any compiler.
// A broken property aborts, as under the fuzzer.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

static bool ReplayFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::vector<std::uint8_t> bytes;
  std::uint8_t block[65536];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
  const bool read = std::ferror(file) == 0;
  std::fclose(file);
  if (!read) return false;
  // An exact-size copy, so that a sanitizer sees any read past the input.
  const std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(exact.data(), exact.size());
  return true;
}

static bool Replay(const std::string& path, int& count) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return false;
  if (!S_ISDIR(status.st_mode)) {
    if (!ReplayFile(path)) return false;
    ++count;
    return true;
  }
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) return false;
  bool ok = true;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    ok = Replay(path + "/" + name, count) && ok;
  }
  closedir(folder);
  return ok;
}

int main(int argc, char** argv) {
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    if (!Replay(argv[i], count)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
  }
  std::printf("%d inputs replayed, every property held\n", count);
  return count > 0 ? 0 : 1;
}
