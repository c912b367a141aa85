// SPDX-License-Identifier: MIT
// The command line as people type it, one table of command lines, each on
// fresh copies of small recordings: the exit status, the standard output and
// error, and every file of the folder before and after (its bytes, and for
// the files a row must leave alone its inode and modification time too, so
// a file rewritten with the same bytes shows; the folders and links too, so
// a folder made where nothing is written, or a file written through a link,
// shows). The rows: an existing
// destination (foreign, the source's own output, another recording's cleaned
// copy, replaced with --overwrite), the refused -f/--force, dry runs, RF64 and
// streaming-size files run twice, the copy of a cleaned source, folders as
// destinations and walked trees (run twice, an output folder inside the
// tree too; a link planted in the output tree), the standard streams, the
// backup (a second in-place batch with a backup suffix the walk would
// otherwise take for a recording), the report on a cleaned file, and a
// batch's default, -v and -q outputs. Then a streaming-size file on a file system without user
// attributes, where no mark can go anywhere and the tool says so.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#if !defined(__EMSCRIPTEN__)
#include <sys/xattr.h>
#endif

#include "test_support.h"
#include "tool_runner.h"

namespace {

constexpr std::uint32_t kRate = 22050;

// A 16-bit stereo recording with a plain 44-byte header.
Bytes Recording(std::uint32_t seed, std::size_t length = 30000) {
  Bytes recording = MakeNoiseRecording(length, seed, 2000, 100, -80);
  StampWavHeader(recording, 1, 2, 16);
  return recording;
}

void Put32(Bytes& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void Put64(Bytes& bytes, std::uint64_t value) {
  Put32(bytes, static_cast<std::uint32_t>(value));
  Put32(bytes, static_cast<std::uint32_t>(value >> 32));
}

void PutTag(Bytes& bytes, const char* tag) { bytes.insert(bytes.end(), tag, tag + 4); }

enum SizeForm { kRf64, kStreaming };

// The audio of a recording in an RF64 file (the sizes in its ds64 chunk) or
// in a WAV file whose sizes say "to the end of the file".
Bytes SizedOtherwise(const Bytes& recording, SizeForm form) {
  const Bytes pcm(recording.begin() + static_cast<long>(kHeaderBytes), recording.end() - (recording.size() - kHeaderBytes) % 4);
  const std::uint64_t ds64Bytes = form == kRf64 ? 8 + 28 : 0;
  Bytes file;
  PutTag(file, form == kRf64 ? "RF64" : "RIFF");
  Put32(file, 0xFFFFFFFFu);
  PutTag(file, "WAVE");
  if (form == kRf64) {
    PutTag(file, "ds64");
    Put32(file, 28);
    Put64(file, 4 + ds64Bytes + 24 + 8 + pcm.size());
    Put64(file, pcm.size());
    Put64(file, pcm.size() / 4);
    Put32(file, 0);
  }
  PutTag(file, "fmt ");
  Put32(file, 16);
  file.insert(file.end(), {1, 0, 2, 0});
  Put32(file, kRate);
  Put32(file, kRate * 4);
  file.insert(file.end(), {4, 0, 16, 0});
  PutTag(file, "data");
  Put32(file, 0xFFFFFFFFu);
  file.insert(file.end(), pcm.begin(), pcm.end());
  return file;
}

// What a file looks like: its bytes' hash and, to tell a rewrite, where it
// is. A folder or a link has no hash of its own.
struct FileState {
  std::string hash;
  ino_t inode = 0;
  std::int64_t modified = 0;
  bool folder = false;
};

// Every regular file, folder and link under folder, by its path below it
// (a link is not followed).
void Snapshot(const std::string& folder, const std::string& below, std::map<std::string, FileState>& files) {
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name, relative = below.empty() ? name : below + "/" + name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      files[relative] = FileState{"folder", status.st_ino, 0, true};
      Snapshot(path, relative, files);
    } else if (S_ISLNK(status.st_mode)) {
      char target[256] = {};
      const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
      files[relative] = FileState{"link to " + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0),
                                  status.st_ino, 0};
    } else if (S_ISREG(status.st_mode)) {
      Bytes bytes;
      ReadFileBytes(path, bytes);
      files[relative] = FileState{Sha256Hex(bytes), status.st_ino,
                                  std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec};
    }
  }
  closedir(directory);
}

// A row's expected content of a file it writes; empty: written, any bytes.
typedef std::map<std::string, Bytes> Written;

struct Row {
  const char* name;
  std::function<void()> prepare;   // the files before the run
  std::vector<std::string> arguments;
  int status;
  std::vector<std::string> err;    // pieces of the standard error, in this order
  std::vector<std::string> out;    // pieces of the standard output, in order; none: it is empty
  Written written;                 // the files the run writes (new or changed), by their paths in the folder
  std::string input;               // the standard input comes from this file
  std::string output;              // the standard output goes to this file
  bool errExact = false;           // err's one piece is the whole standard error

  Row(const char* name_, std::function<void()> prepare_, std::vector<std::string> arguments_, int status_,
      std::vector<std::string> err_ = {}, std::vector<std::string> out_ = {}, Written written_ = {},
      std::string input_ = "", std::string output_ = "", bool errExact_ = false)
      : name(name_), prepare(std::move(prepare_)), arguments(std::move(arguments_)), status(status_),
        err(std::move(err_)), out(std::move(out_)), written(std::move(written_)), input(std::move(input_)),
        output(std::move(output_)), errExact(errExact_) {}
};

// Removes everything in folder, folder itself kept.
void EmptyFolder(const std::string& folder) {
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(directory);
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat status;
    if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      EmptyFolder(path);
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
}

class CommandLineTest : public TempDirTest {
 protected:
  // Each row starts in the same folder, emptied (the rows name its files).
  void StartRow() { EmptyFolder(directory_); }
  void Put(const std::string& name, const Bytes& bytes) { ASSERT_TRUE(WriteFileBytes(Path(name), bytes)) << name; }
  void Folder(const std::string& name) { ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0) << name; }
  // The tool once, as part of a row's preparation.
  void Run(const std::vector<std::string>& arguments) {
    const ToolResult result = RunTool(arguments);
    ASSERT_EQ(result.status, 0) << result.err;
  }
  // A recording cleaned in place by the tool, made in a scratch folder.
  Bytes Cleaned(const Bytes& recording) {
    const std::string scratch = Path("scratch.wav");
    Bytes cleaned;
    if (WriteFileBytes(scratch, recording) && RunTool({"-q", scratch}).status == 0) ReadFileBytes(scratch, cleaned);
    unlink(scratch.c_str());
    return cleaned;
  }
};

bool KeepsUserAttributes(const std::string& folder) {
#if defined(__EMSCRIPTEN__)
  (void)folder;
  return false;
#else
  const std::string probe = folder + "/attribute-probe";
  if (!WriteFileBytes(probe, Bytes(1, 0))) return false;
  const bool kept = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  unlink(probe.c_str());
  return kept;
#endif
}

bool HasMarkAttribute(const std::string& path) {
#if defined(__EMSCRIPTEN__)
  (void)path;
  return false;
#else
  return getxattr(path.c_str(), "user.quobrel.mark", nullptr, 0) > 0;
#endif
}

}  // namespace

TEST_F(CommandLineTest, TableOfCommandLines) {
  const Bytes a = Recording(1), b = Recording(2), tiny = Recording(3, 19999 - 256 + 44);
  const Bytes cleanA = Cleaned(a), cleanB = Cleaned(b);
  ASSERT_FALSE(cleanA.empty());
  ASSERT_FALSE(cleanB.empty());
  const Bytes rf64 = SizedOtherwise(a, kRf64), streaming = SizedOtherwise(a, kStreaming);
  const bool attributes = KeepsUserAttributes(directory_);
  const std::string A = Path("a.wav"), B = Path("b.wav");
  const std::string exists = "quobrel: " + B + " exists and is not a cleaned copy of " + A +
                             "; to clean both in place: quobrel --in-place " + A + " " + B + "; to replace it: --overwrite\n";
  const std::string levels = ": cleaned: levels ";
  const std::string tinyRefused = "quobrel: " + Path("t.wav") +
                                  ": refused: it is too short to be processed (under 20000 bytes of audio and header "
                                  "space). The file was not changed.\n";
  const auto aAndB = [&] {
    Put("a.wav", a);
    Put("b.wav", b);
  };
  const auto aAlone = [&] { Put("a.wav", a); };
  const auto tree = [&] {
    Folder("tree");
    Folder("tree/x");
    Folder("tree/y");
    Put("tree/x/take.wav", a);
    Put("tree/y/take.WAV", b);
    Put("tree/y/notes.txt", Bytes(10, 'n'));
    Put("tree/y/.take.wav.quobrel-1-2-3.wav", b);  // a temporary left behind
    Put("tree/x/take.wav~", b);                     // a backup
    ASSERT_EQ(symlink("x", Path("tree/link").c_str()), 0);  // a link to a folder: not followed
  };
  const auto batch = [&] {
    aAndB();
    Put("t.wav", tiny);
  };
  // The tree, and a link in the output tree where its folder x goes.
  const auto linkInOutput = [&] {
    tree();
    Folder("elsewhere");
    Folder("out");
    Folder("out/tree");
    ASSERT_EQ(symlink("../../elsewhere", Path("out/tree/x").c_str()), 0);
  };
  // The tree, and a link in the output tree where its file x/take.wav goes,
  // to a file not made yet outside it.
  const auto fileLinkInOutput = [&] {
    tree();
    Folder("elsewhere");
    Folder("out");
    Folder("out/tree");
    Folder("out/tree/x");
    ASSERT_EQ(symlink("../../../elsewhere/new.wav", Path("out/tree/x/take.wav").c_str()), 0);
  };
  const std::string fileLinkRefused = "quobrel: " + Path("tree/x/take.wav") + ": refused: " +
                                      Path("out/tree/x/take.wav") +
                                      " is a symbolic link, and a cleaned copy is never written through one (it "
                                      "could land outside " + Path("out") + "). Nothing was written.\n";
  const std::string linkRefused = "quobrel: " + Path("tree/x/take.wav") + ": refused: " + Path("out/tree/x") +
                                  " is a symbolic link, and a cleaned copy is never written through one (it could "
                                  "land outside " + Path("out") + "). Nothing was written.\n";
  const std::string rfPath = Path("rf.wav"), streamPath = Path("stream.wav");
  const Row rows[] = {
      // An existing destination.
      {"two operands over a foreign file", aAndB, {A, B}, 1, {exists}, {}, {}, "", "", true},
      {"the same with --overwrite", aAndB, {"--overwrite", A, B}, 0, {"quobrel: " + A + levels}, {}, {{"b.wav", cleanA}}},
      {"the same with -y", aAndB, {"-y", A, B}, 0, {"quobrel: " + A + levels}, {}, {{"b.wav", cleanA}}},
      {"over its own output", [&] { Put("a.wav", a); Put("b.wav", cleanA); }, {A, B}, 0,
       {"quobrel: " + A + ": already cleaned into " + B + "\n"}, {}, {}, "", "", true},
      {"over its own output with --again", [&] { Put("a.wav", a); Put("b.wav", cleanA); }, {"--again", A, B}, 0,
       {"quobrel: " + A + levels}, {}, {{"b.wav", cleanA}}},
      {"over another recording's cleaned copy", [&] { Put("a.wav", a); Put("b.wav", cleanB); }, {A, B}, 1, {exists},
       {}, {}, "", "", true},
      {"a dry run over a foreign file", aAndB, {"--dry-run", A, B}, 1, {exists}, {}, {}, "", "", true},
      // Flags that meant something else.
      {"-f", aAlone, {"-f", A}, 2, {"--force is gone: --again cleans a cleaned file once more, --raw treats"}},
      {"--force", aAlone, {"--force", A}, 2, {"--force is gone"}},
      {"-i", aAndB, {"-i", A, B}, 2, {"-i is not an option: to clean files in place use --in-place"}},
      // Dry runs.
      {"-n", aAlone, {"-n", A}, 0, {"quobrel: " + A + ": would clean: levels "}},
      {"--dry-run -v", aAlone, {"--dry-run", "-v", A}, 0, {"quobrel: " + A + ": would clean: levels "},
       {"Analyze - First Step", "Monitored Max. Peak"}},
      {"a dry run on a cleaned file", [&] { Put("a.wav", cleanA); }, {"-n", A}, 0, {"quobrel: " + A + ": already cleaned\n"},
       {}, {}, "", "", true},
      // Files whose header cannot count a mark chunk the usual way.
      {"RF64", [&] { Put("rf.wav", rf64); }, {rfPath}, 0, {"quobrel: " + rfPath + levels}, {}, {{"rf.wav", {}}}},
      {"RF64 again", [&] { Put("rf.wav", rf64); Run({rfPath}); }, {rfPath}, 0, {"quobrel: " + rfPath + ": already cleaned\n"},
       {}, {}, "", "", true},
      {"streaming sizes", [&] { Put("stream.wav", streaming); }, {streamPath}, 0,
       {attributes ? "quobrel: " + streamPath + levels
                   : "quobrel: " + streamPath + ": no mark written: ",
        attributes ? std::string() : "; a second run would clean it again\n"},
       {}, {{"stream.wav", {}}}},
      {"streaming sizes again", [&] { Put("stream.wav", streaming); Run({streamPath}); }, {streamPath}, 0,
       {attributes ? "quobrel: " + streamPath + ": already cleaned\n" : "quobrel: " + streamPath + levels}, {},
       attributes ? Written{} : Written{{"stream.wav", {}}}},
      // A cleaned source is copied.
      {"the copy of a cleaned source", [&] { Put("a.wav", cleanA); }, {A, Path("c.wav")}, 0,
       {"quobrel: " + A + ": already cleaned; copied as it is\n"}, {}, {{"c.wav", cleanA}}, "", "", true},
      // Folders.
      {"a folder as the destination", [&] { Put("a.wav", a); Folder("d"); }, {A, Path("d")}, 0, {"quobrel: " + A + levels},
       {}, {{"d/a.wav", cleanA}}},
      {"files and a folder last", [&] { aAndB(); Folder("d"); }, {A, B, Path("d")}, 0,
       {"quobrel: " + A + levels, "quobrel: " + B + levels, "quobrel: 2 files: 2 processed, 0 skipped"}, {},
       {{"d/a.wav", cleanA}, {"d/b.wav", cleanB}}},
      {"files and no folder last", aAndB, {A, B, Path("c.wav")}, 2,
       {"too many arguments: " + Path("c.wav") + "; to clean several files in place use --in-place"}},
      {"two sources for one destination", [&] { Put("a.wav", a); Folder("s"); Put("s/a.wav", b); Folder("d"); },
       {A, Path("s/a.wav"), Path("d")}, 1,
       {"quobrel: " + A + ": refused: it and " + Path("s/a.wav") + " would both be cleaned into " + Path("d/a.wav"),
        "quobrel: 2 files: 0 processed, 0 skipped, 2 refused, 0 failed\n"}},
      {"a tree under --output-dir", tree, {"--output-dir", Path("out"), Path("tree")}, 0,
       {"quobrel: 2 files: 2 processed, 0 skipped, 0 refused, 0 failed\n"}, {},
       {{"out/tree/x/take.wav", cleanA}, {"out/tree/y/take.WAV", cleanB}}},
      {"the same tree again", [&] { tree(); Run({"--output-dir", Path("out"), Path("tree")}); },
       {"--output-dir", Path("out"), Path("tree")}, 0,
       {"already cleaned into " + Path("out") + "/tree/x/take.wav\n",
        "quobrel: 2 files: 0 processed, 2 skipped, 0 refused, 0 failed\n"}},
      {"an output folder inside the tree", [&] { tree(); Folder("tree/out"); },
       {"-o", Path("tree/out"), Path("tree")}, 0, {"quobrel: 2 files: 2 processed"}, {},
       {{"tree/out/tree/x/take.wav", cleanA}, {"tree/out/tree/y/take.WAV", cleanB}}},
      {"an output folder inside the tree again", [&] { tree(); Folder("tree/out"); Run({"-o", Path("tree/out"), Path("tree")}); },
       {"-o", Path("tree/out"), Path("tree")}, 0, {"quobrel: 2 files: 0 processed, 2 skipped, 0 refused, 0 failed\n"}},
      {"a link in the output tree", linkInOutput, {"-o", Path("out"), Path("tree")}, 1,
       {linkRefused, "quobrel: 2 files: 1 processed, 0 skipped, 1 refused, 0 failed\n"}, {},
       {{"out/tree/y/take.WAV", cleanB}}},
      {"a file link in the output tree", fileLinkInOutput, {"-o", Path("out"), Path("tree")}, 1,
       {fileLinkRefused, "quobrel: 2 files: 1 processed, 0 skipped, 1 refused, 0 failed\n"}, {},
       {{"out/tree/y/take.WAV", cleanB}}},
      {"a file link in the output tree to a file, with --overwrite",
       [&] { fileLinkInOutput(); Put("elsewhere/new.wav", tiny); }, {"-y", "-o", Path("out"), Path("tree")}, 1,
       {fileLinkRefused, "quobrel: 2 files: 1 processed, 0 skipped, 1 refused, 0 failed\n"}, {},
       {{"out/tree/y/take.WAV", cleanB}}},
      {"a link in the output tree in a dry run", linkInOutput, {"-n", "-o", Path("out"), Path("tree")}, 1,
       {linkRefused, "quobrel: 2 files: 1 processed, 0 skipped, 1 refused, 0 failed (a dry run"}},
      {"an empty folder", [&] { Folder("e"); }, {"--in-place", Path("e")}, 0,
       {"quobrel: no WAV files in the folders given; nothing to do\n"}, {}, {}, "", "", true},
      {"a dry run of a tree", tree, {"-n", "-o", Path("out"), Path("tree")}, 0,
       {"would clean: levels ", "(a dry run: nothing was written)\n"}},
      {"a tree in place", tree, {"--in-place", Path("tree")}, 0, {"quobrel: 2 files: 2 processed"}, {},
       {{"tree/x/take.wav", cleanA}, {"tree/y/take.WAV", cleanB}}},
      // (-y: without it the backups' taken names refuse both files.)
      {"a tree in place again, its backups named as recordings",
       [&] { tree(); Run({"--in-place", "--backup=.orig.wav", Path("tree")}); },
       {"-y", "--in-place", "--backup=.orig.wav", Path("tree")}, 0,
       {"quobrel: 2 files: 0 processed, 2 skipped, 0 refused, 0 failed\n"}},
      // The standard streams.
      {"cat a.wav | quobrel - - > b.wav", aAlone, {"-", "-"}, 0, {"quobrel: -: cleaned: levels "}, {},
       {{"b.wav", cleanA}}, A, B},
      {"quobrel - c.wav < a.wav", aAlone, {"-", Path("c.wav")}, 0, {"quobrel: -: cleaned: levels "}, {},
       {{"c.wav", cleanA}}, A, ""},
      {"quobrel -v a.wav - > b.wav", aAlone, {"-v", A, "-"}, 0, {"Done !\n", "quobrel: " + A + levels}, {},
       {{"b.wav", cleanA}}, "", B},
      {"a dry run to the standard output", aAlone, {"-n", A, "-"}, 0, {"quobrel: " + A + ": would clean: levels "}},
      {"a cleaned file to the standard output", [&] { Put("a.wav", cleanA); }, {A, "-"}, 0,
       {"quobrel: " + A + ": already cleaned; copied as it is\n"}, {}, {{"b.wav", cleanA}}, "", B, true},
      // Backups.
      {"--backup", aAlone, {"-b", A}, 0, {"quobrel: " + A + levels}, {}, {{"a.wav", cleanA}, {"a.wav~", a}}},
      {"--backup=.orig", aAlone, {"--backup=.orig", A}, 0, {}, {}, {{"a.wav", cleanA}, {"a.wav.orig", a}}},
      {"--backup over a taken name", [&] { Put("a.wav", a); Put("a.wav~", b); }, {"-b", A}, 1,
       {"quobrel: " + A + ": refused: the backup's name " + A + "~ is taken; --overwrite replaces it. Nothing was changed.\n"},
       {}, {}, "", "", true},
      {"--backup over a taken name with -y", [&] { Put("a.wav", a); Put("a.wav~", b); }, {"-by", A}, 0, {}, {},
       {{"a.wav", cleanA}, {"a.wav~", a}}},
      // The report of a cleaned file.
      {"--report on a cleaned file", [&] { Put("a.wav", cleanA); }, {"--report", Path("r.svg"), A}, 0,
       {"quobrel: " + A + ": already cleaned\n", "r.svg: drew nothing: the recording is cleaned already"}},
      {"--report --dry-run on a cleaned file", [&] { Put("a.wav", cleanA); }, {"-n", "--report", Path("r.svg"), A}, 0,
       {"quobrel: " + A + ": already cleaned\n"}, {}, {{"r.svg", {}}}},
      // A batch's outputs.
      {"a batch", batch, {"--in-place", A, B, Path("t.wav")}, 1,
       {"quobrel: " + A + levels, "quobrel: " + B + levels, tinyRefused,
        "quobrel: 3 files: 2 processed, 0 skipped, 1 refused, 0 failed\n"},
       {}, {{"a.wav", cleanA}, {"b.wav", cleanB}}},
      {"a batch with -v", batch, {"-v", "--in-place", A, B, Path("t.wav")}, 1,
       {"quobrel: " + A + levels, "quobrel: " + B + levels, tinyRefused, "quobrel: 3 files: 2 processed"},
       {"==> " + A + " <==\n", "Done !\n", "==> " + B + " <==\n", "Done !\n", "==> " + Path("t.wav") + " <==\n",
        "This sample is too short for being processed !\n"},
       {{"a.wav", cleanA}, {"b.wav", cleanB}}},
      {"a batch with -q", batch, {"-q", "--in-place", A, B, Path("t.wav")}, 1, {tinyRefused}, {},
       {{"a.wav", cleanA}, {"b.wav", cleanB}}, "", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartRow();
    row.prepare();
    std::map<std::string, FileState> before, after;
    Snapshot(directory_, "", before);

    ToolLaunch launch;
    launch.arguments = row.arguments;
    const std::string input = row.input;
    if (!input.empty()) {
      launch.inChild = [input] {
        const int fd = open(input.c_str(), O_RDONLY);
        if (fd >= 0 && fd != STDIN_FILENO) {
          dup2(fd, STDIN_FILENO);
          close(fd);
        }
      };
    }
    int outputFd = -1;
    if (!row.output.empty()) {
      outputFd = open(row.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(outputFd, 0);
      launch.outputTo = outputFd;
      before.erase(row.output.substr(directory_.size() + 1));
    }
    const ToolResult result = RunToolAs(launch);
    if (outputFd >= 0) close(outputFd);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, row.status) << result.err;

    if (row.errExact) {
      EXPECT_EQ(result.err, row.err.at(0));
    } else {
      std::size_t at = 0;
      for (const std::string& piece : row.err) {
        const std::size_t found = result.err.find(piece, at);
        EXPECT_NE(found, std::string::npos) << "no \"" << piece << "\" in order in:\n" << result.err;
        if (found != std::string::npos) at = found + piece.size();
      }
    }
    if (row.out.empty()) {
      if (row.output.empty()) {
        EXPECT_EQ(result.out, "");
      }
    } else {
      std::size_t at = 0;
      for (const std::string& piece : row.out) {
        const std::size_t found = result.out.find(piece, at);
        EXPECT_NE(found, std::string::npos) << "no \"" << piece << "\" in order in:\n" << result.out;
        if (found != std::string::npos) at = found + piece.size();
      }
    }

    Snapshot(directory_, "", after);
    for (const auto& file : before) {
      if (row.written.count(file.first) != 0) continue;
      const auto now = after.find(file.first);
      ASSERT_NE(now, after.end()) << file.first << " is gone";
      if (file.second.folder) {
        EXPECT_TRUE(now->second.folder) << file.first << " is no longer a folder";
        continue;  // its time changes with what is written in it
      }
      EXPECT_EQ(now->second.hash, file.second.hash) << file.first << " changed";
      EXPECT_EQ(now->second.inode, file.second.inode) << file.first << " was replaced";
      EXPECT_EQ(now->second.modified, file.second.modified) << file.first << " was rewritten";
    }
    for (const auto& file : after) {
      if (before.count(file.first) != 0) continue;
      if (!file.second.folder) {
        EXPECT_EQ(row.written.count(file.first), 1u) << file.first << " is new";
        continue;
      }
      // A new folder holds something the row writes.
      bool holds = false;
      for (const auto& written : row.written) holds = holds || written.first.rfind(file.first + "/", 0) == 0;
      EXPECT_TRUE(holds) << "the folder " << file.first << " is new";
    }
    for (const auto& file : row.written) {
      Bytes now;
      ASSERT_TRUE(ReadFileBytes(Path(file.first), now)) << file.first << " was not written";
      if (!file.second.empty()) {
        EXPECT_TRUE(now == file.second) << file.first << " does not hold what it should";
      } else if (before.count(file.first) != 0) {
        EXPECT_NE(after[file.first].hash, before[file.first].hash) << file.first << " did not change";
      }
    }
    if (std::string(row.name) == "streaming sizes" && attributes) {
      EXPECT_TRUE(HasMarkAttribute(streamPath)) << "the mark is not in the attribute";
    }
  }
}

// A file whose sizes say "to the end of the file", on a file system that
// keeps no user attributes (ramfs): no mark can be written anywhere, the
// tool says so in one line of its own (not with -q), and a second run
// cleans the file again.
TEST_F(CommandLineTest, NoMarkAnywhereIsSaidInOneLine) {
  const std::string folder = Path("ram");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  if (mount("none", folder.c_str(), "ramfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount a ramfs here; needs root";
  }
  if (KeepsUserAttributes(folder)) {
    umount(folder.c_str());
    GTEST_SKIP() << "this ramfs keeps user attributes";
  }
  const std::string path = folder + "/stream.wav";
  const Bytes original = SizedOtherwise(Recording(4), kStreaming);
  ASSERT_TRUE(WriteFileBytes(path, original));
  const std::string warning = "quobrel: " + path + ": no mark written: ";
  ToolResult result = RunTool({path});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("quobrel: " + path + ": cleaned: levels "), std::string::npos) << result.err;
  const std::size_t line = result.err.find(warning);
  ASSERT_NE(line, std::string::npos) << result.err;
  EXPECT_NE(result.err.find("runs to the end of the file", line), std::string::npos) << result.err;
  EXPECT_TRUE(EndsWith(result.err, "; a second run would clean it again\n")) << result.err;
  EXPECT_EQ(std::count(result.err.begin() + static_cast<long>(line), result.err.end(), '\n'), 1) << "one line";
  Bytes once, twice;
  ASSERT_TRUE(ReadFileBytes(path, once));
  EXPECT_EQ(once.size(), original.size());
  EXPECT_FALSE(once == original);

  result = RunTool({"-q", path});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(ReadFileBytes(path, twice));
  EXPECT_FALSE(twice == once) << "cleaned again";
  EXPECT_EQ(umount(folder.c_str()), 0);
}
