// SPDX-License-Identifier: MIT
// What a call does with a destination that exists, a source that is cleaned
// already, a dry run and a backup, through the host API on real files: an
// unrelated file is never replaced without QUOBREL_EXISTING_REPLACE, the
// source's own cleaned copy counts as done, a cleaned source is copied as it
// is, a dry run writes nothing, a backup keeps the old content. Also the
// mark's forms: the first form (no source hash) still read, the mark in the
// attribute where the header cannot count a chunk.
#include <quobrel/clean.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "test_support.h"

namespace {

class DestinationTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    recording_ = MakeNoiseRecording(60044, 11, 3000, 120, -80);
    StampWavHeader(recording_, 1, 2, 16);
    other_ = MakeNoiseRecording(50044, 12, 2000, 0, 0);
    StampWavHeader(other_, 1, 1, 16);
  }

  // One call with the given options changed from the defaults.
  quobrel_status Clean(const std::string& source, const std::string& destination, void (*adjust)(quobrel_options&),
                       quobrel_report& report) {
    quobrel_options options;
    quobrel_options_init(&options);
    if (adjust != nullptr) adjust(options);
    quobrel_report_init(&report);
    return quobrel_clean_file(source.c_str(), destination.c_str(), &options, &report);
  }

  Bytes Read(const std::string& path) {
    Bytes bytes;
    EXPECT_TRUE(ReadFileBytes(path, bytes)) << path;
    return bytes;
  }

  // The bytes one clean of the recording gives.
  Bytes CleanedOnce() {
    const std::string path = Path("reference.wav");
    EXPECT_TRUE(WriteFileBytes(path, recording_));
    quobrel_report report;
    EXPECT_EQ(Clean(path, path, nullptr, report), QUOBREL_DONE);
    Bytes cleaned = Read(path);
    unlink(path.c_str());
    return cleaned;
  }

  Bytes recording_, other_;
};

void Replace(quobrel_options& options) { options.existing = QUOBREL_EXISTING_REPLACE; }
void Again(quobrel_options& options) { options.again = 1; }
void DryRun(quobrel_options& options) { options.dry_run = 1; }
void Backup(quobrel_options& options) { options.backup_suffix = "~"; }
void BackupReplacing(quobrel_options& options) {
  options.backup_suffix = "~";
  options.existing = QUOBREL_EXISTING_REPLACE;
}

}  // namespace

// A separate destination that exists: what each kind of file there gets.
TEST_F(DestinationTest, ExistingDestinationIsKeptUnlessItIsTheSourcesOwnCopy) {
  const Bytes cleaned = CleanedOnce();
  struct Case {
    const char* name;
    Bytes destination;  // what is there before the call
    void (*adjust)(quobrel_options&);
    quobrel_status status;
    bool rewritten;     // the destination holds the clean of the source afterwards
    bool done;          // reported as the source's cleaned copy already
  };
  const Case cases[] = {
      {"an unrelated recording", other_, nullptr, QUOBREL_DESTINATION_EXISTS, false, false},
      {"an unrelated recording, asked again", other_, Again, QUOBREL_DESTINATION_EXISTS, false, false},
      {"an unrelated recording, replaced", other_, Replace, QUOBREL_DONE, true, false},
      {"the source's own cleaned copy", cleaned, nullptr, QUOBREL_ALREADY_CLEANED, true, true},
      {"the source's own cleaned copy, asked again", cleaned, Again, QUOBREL_DONE, true, false},
      {"the source's copy, edited since", [&] {
         Bytes edited = cleaned;
         edited[1000] ^= 0x10;
         return edited;
       }(), nullptr, QUOBREL_DESTINATION_EXISTS, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Path("a.wav"), destination = Path("b.wav");
    ASSERT_TRUE(WriteFileBytes(source, recording_));
    ASSERT_TRUE(WriteFileBytes(destination, c.destination));
    struct stat before;
    ASSERT_EQ(stat(destination.c_str(), &before), 0);
    quobrel_report report;
    EXPECT_EQ(Clean(source, destination, c.adjust, report), c.status);
    EXPECT_EQ(report.destination_done, c.done ? 1 : 0);
    EXPECT_TRUE(Read(source) == recording_) << "the source changed";
    EXPECT_TRUE(Read(destination) == (c.rewritten ? cleaned : c.destination));
    if (c.status != QUOBREL_DONE) {
      struct stat after;
      ASSERT_EQ(stat(destination.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "a kept destination was written anew";
    }
  }
}

// A cleaned source and a separate destination: a copy, byte for byte, and
// a rerun finds it done; an unrelated file there is kept.
TEST_F(DestinationTest, CleanedSourceIsCopiedAsItIs) {
  const Bytes cleaned = CleanedOnce();
  const std::string source = Path("clean.wav"), copy = Path("copy.wav");
  ASSERT_TRUE(WriteFileBytes(source, cleaned));
  quobrel_report report;
  EXPECT_EQ(Clean(source, copy, nullptr, report), QUOBREL_ALREADY_CLEANED);
  EXPECT_EQ(report.copied, 1);
  EXPECT_TRUE(Read(copy) == cleaned);
  EXPECT_EQ(Clean(source, copy, nullptr, report), QUOBREL_ALREADY_CLEANED);
  EXPECT_EQ(report.copied, 0);
  EXPECT_EQ(report.destination_done, 1);
  ASSERT_TRUE(WriteFileBytes(copy, other_));
  EXPECT_EQ(Clean(source, copy, nullptr, report), QUOBREL_DESTINATION_EXISTS);
  EXPECT_TRUE(Read(copy) == other_);
  EXPECT_EQ(Clean(source, Path("dry.wav"), DryRun, report), QUOBREL_ALREADY_CLEANED);
  EXPECT_FALSE(PathExists(Path("dry.wav")));
}

// A dry run gives the report a real run gives and writes nothing: no file,
// no mark, no copy.
TEST_F(DestinationTest, DryRunReportsAndWritesNothing) {
  const std::string source = Path("a.wav");
  ASSERT_TRUE(WriteFileBytes(source, recording_));
  quobrel_report dry, real;
  EXPECT_EQ(Clean(source, source, DryRun, dry), QUOBREL_DONE);
  EXPECT_TRUE(Read(source) == recording_);
  EXPECT_EQ(Clean(source, Path("new.wav"), DryRun, dry), QUOBREL_DONE);
  EXPECT_FALSE(PathExists(Path("new.wav")));
  EXPECT_EQ(Clean(source, source, nullptr, real), QUOBREL_DONE);
  EXPECT_EQ(dry.upper_left, real.upper_left);
  EXPECT_EQ(dry.lower_right, real.lower_right);
  EXPECT_EQ(dry.clipped_left, real.clipped_left);
  EXPECT_EQ(dry.clipped_right, real.clipped_right);
  EXPECT_EQ(dry.gain_left, real.gain_left);
  EXPECT_EQ(dry.marked, 0);
  EXPECT_EQ(real.mark_place, QUOBREL_MARK_IN_FILE);
}

// A backup keeps the old content beside the file: a second name of the old
// file where a new file replaces it, a copy where the file is rewritten in
// place (it has another name); a backup already there is kept.
TEST_F(DestinationTest, BackupKeepsTheOldContent) {
  const Bytes cleaned = CleanedOnce();
  for (bool otherName : {false, true}) {
    SCOPED_TRACE(otherName ? "rewritten in place" : "replaced by a new file");
    const std::string path = Path("memo.wav"), backup = Path("memo.wav~"), link = Path("other-name.wav");
    unlink(backup.c_str());
    unlink(link.c_str());
    unlink(path.c_str());
    ASSERT_TRUE(WriteFileBytes(path, recording_));
    if (otherName) {
      ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    }
    quobrel_report report;
    ASSERT_EQ(Clean(path, path, Backup, report), QUOBREL_DONE);
    EXPECT_EQ(report.backup_made, 1);
    EXPECT_TRUE(Read(path) == cleaned);
    EXPECT_TRUE(Read(backup) == recording_);
    if (otherName) {
      EXPECT_TRUE(Read(link) == cleaned) << "the file's other name no longer shares it";
    }

    // Cleaned again with another file under the backup's name: kept,
    // nothing written; replaced when asked.
    ASSERT_TRUE(WriteFileBytes(path, recording_));
    ASSERT_TRUE(WriteFileBytes(backup, other_));
    EXPECT_EQ(Clean(path, path, Backup, report), QUOBREL_DESTINATION_EXISTS);
    EXPECT_EQ(report.backup_exists, 1);
    EXPECT_TRUE(Read(path) == recording_);
    EXPECT_TRUE(Read(backup) == other_);
    EXPECT_EQ(Clean(path, path, BackupReplacing, report), QUOBREL_DONE);
    EXPECT_TRUE(Read(backup) == recording_);

    // A backup that holds the file's bytes already (a copy an interrupted
    // run synced there) is the backup: the file is cleaned behind it.
    ASSERT_TRUE(WriteFileBytes(path, recording_));
    EXPECT_EQ(Clean(path, path, Backup, report), QUOBREL_DONE);
    EXPECT_EQ(report.backup_made, 1);
    EXPECT_TRUE(Read(path) == cleaned);
    EXPECT_TRUE(Read(backup) == recording_);

    // And a cleaned file with its backup beside it is cleaned already.
    EXPECT_EQ(Clean(path, path, Backup, report), QUOBREL_ALREADY_CLEANED);
    EXPECT_TRUE(Read(backup) == recording_);
  }
}

// The mark of the first form (no source hash, a 32-byte body) still names a
// cleaned file; a file whose header cannot count a chunk keeps its mark in
// the attribute, where the file system has them.
TEST_F(DestinationTest, MarksOfEveryFormAreRead) {
  const Bytes cleaned = CleanedOnce();
  // The first form: the same hash and length, the version where the
  // source hash now is.
  const std::size_t mark = recording_.size();
  ASSERT_EQ(std::string(cleaned.begin() + static_cast<long>(mark), cleaned.begin() + static_cast<long>(mark) + 4),
            "qbrl");
  Bytes first(cleaned.begin(), cleaned.begin() + static_cast<long>(mark));
  first.insert(first.end(), {'q', 'b', 'r', 'l', 32, 0, 0, 0});
  first.insert(first.end(), cleaned.begin() + static_cast<long>(mark) + 8, cleaned.begin() + static_cast<long>(mark) + 24);
  const char version[16] = "0.40.0";
  first.insert(first.end(), version, version + sizeof version);
  const std::uint32_t riffSize = static_cast<std::uint32_t>(first.size() - 8);
  for (std::size_t i = 0; i < 4; ++i) first[4 + i] = static_cast<std::uint8_t>(riffSize >> (8 * i));
  const std::string old = Path("old.wav");
  ASSERT_TRUE(WriteFileBytes(old, first));
  quobrel_report report;
  EXPECT_EQ(Clean(old, old, nullptr, report), QUOBREL_ALREADY_CLEANED);
  EXPECT_TRUE(Read(old) == first);

  // Streaming sizes: no chunk can be counted.
  Bytes streaming = recording_;
  for (std::size_t at : {std::size_t{4}, std::size_t{40}}) {
    for (std::size_t i = 0; i < 4; ++i) streaming[at + i] = 0xFF;
  }
  const std::string path = Path("stream.wav");
  ASSERT_TRUE(WriteFileBytes(path, streaming));
  if (setxattr(path.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
  ASSERT_EQ(Clean(path, path, nullptr, report), QUOBREL_DONE);
  EXPECT_EQ(report.mark_place, QUOBREL_MARK_IN_ATTRIBUTE);
  EXPECT_EQ(report.no_mark_reason[0], '\0');
  const Bytes once = Read(path);
  EXPECT_EQ(once.size(), streaming.size()) << "a chunk was added that the header cannot count";
  char body[64];
  EXPECT_EQ(getxattr(path.c_str(), "user.quobrel.mark", body, sizeof body), 40);
  EXPECT_EQ(Clean(path, path, nullptr, report), QUOBREL_ALREADY_CLEANED);
  EXPECT_EQ(report.mark_place, QUOBREL_MARK_IN_ATTRIBUTE);
  EXPECT_TRUE(Read(path) == once);
  // Its copy into a new file carries the attribute along.
  EXPECT_EQ(Clean(path, Path("stream-copy.wav"), nullptr, report), QUOBREL_ALREADY_CLEANED);
  EXPECT_EQ(report.copied, 1);
  EXPECT_EQ(Clean(Path("stream-copy.wav"), Path("stream-copy.wav"), nullptr, report), QUOBREL_ALREADY_CLEANED);
}

// Every field the library knows starts from zero on each call, whatever the
// call before left in the report; the version as a number.
TEST_F(DestinationTest, ReportIsResetOnEveryCallAndTheVersionIsANumber) {
  const std::string source = Path("a.wav");
  ASSERT_TRUE(WriteFileBytes(source, recording_));
  quobrel_report report;
  ASSERT_EQ(Clean(source, source, nullptr, report), QUOBREL_DONE);
  ASSERT_NE(report.clipped_left + report.clipped_right, 0u);
  // The same report for a call on a missing file.
  quobrel_options options;
  quobrel_options_init(&options);
  EXPECT_EQ(quobrel_clean_file(Path("missing.wav").c_str(), Path("x.wav").c_str(), &options, &report),
            QUOBREL_COULD_NOT_OPEN);
  EXPECT_EQ(report.clipped_left, 0u);
  EXPECT_EQ(report.upper_left, 0);
  EXPECT_EQ(report.marked, 0);
  EXPECT_EQ(report.size, sizeof report);
  EXPECT_EQ(quobrel_version_number(), static_cast<unsigned>(QUOBREL_VERSION_NUMBER));
  EXPECT_EQ(quobrel_version_number(), QUOBREL_VERSION_MAJOR * 10000u + QUOBREL_VERSION_MINOR * 100u + QUOBREL_VERSION_PATCH);
}
