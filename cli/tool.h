// SPDX-License-Identifier: MIT
// The quobrel tool's own parts, shared by its entry point and its tests: the
// options, the run of one file (through libquobrel-clean, then the clip
// report and the picture), the picture itself and the batch of files.
#ifndef QUOBREL_CLI_TOOL_H
#define QUOBREL_CLI_TOOL_H

#include <cstdint>
#include <string>
#include <vector>

#include <quobrel/clean.h>

#include "samples/image_frames.h"

constexpr int kExitWritten = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// How much the tool says about each file.
enum Verbosity {
  kQuiet,    // -q: only refusals and failures
  kNormal,   // one line per file, the batch summary, the progress line
  kVerbose   // -v: the engine's lines too, on the standard output
};

// What every file of a run is cleaned with, as the options set it.
struct RunSettings {
  bool raw = false;          // --raw: the whole file from byte 256, as the library does
  bool again = false;        // --again: clean a file even if its mark says it is cleaned
  bool noMark = false;       // --no-mark: write no mark
  bool dryRun = false;       // --dry-run: run the chain, write nothing
  bool overwrite = false;    // --overwrite: replace an existing destination
  std::string backupSuffix;  // --backup: keep the old file under its name plus this; empty: no backup
  Verbosity verbosity = kNormal;
  std::string reportPath;  // --report: the picture of the one file; empty: none
};

struct ToolOptions {
  RunSettings run;
  bool inPlace = false;         // --in-place: every FILE (or the WAV files in a FOLDER) is rewritten
  std::string outputDirectory;  // --output-dir (or a folder given last): cleaned copies go there
  // --format: the extension (so the format) of a decoded source's cleaned
  // copy under the output folder; empty: kDefaultOutputFormat.
  std::string outputFormat;
  unsigned jobs = 0;            // -j: files at once; 0 means one per core
  std::vector<std::string> paths;

  bool Batch() const { return inPlace || !outputDirectory.empty(); }
  // A decoded source's cleaned copy under the output folder: its name with
  // the output extension (other sources keep theirs).
  std::string OutputName(const std::string& relative) const;
};

// The operand that stands for the standard input (as a source) or the
// standard output (as a destination).
constexpr char kStandardStream[] = "-";

// Parses the command line. Returns -1 to go on, or the exit status to leave
// with (help, version, usage error: already printed).
int ParseArguments(int argc, char** argv, ToolOptions& options);

// Whether path names an existing folder (through links, as cp reads a
// destination).
bool IsFolder(const std::string& path);

// The last name of a path ("b.wav" of "a/b.wav", "a" of "a/").
std::string FileName(const std::string& path);

// Whether a path's name is one of a format the library decodes and cleans
// into a new file only (memo.m4a, call.opus, talk.mp4).
bool IsDecodedName(const std::string& path);

// The path with its last name's extension replaced ("a/memo.wav" of
// "a/memo.m4a" and "wav"), or added where it has none.
std::string WithExtension(const std::string& path, const std::string& extension);

// The output extensions --format takes, and the default.
constexpr const char* const kOutputFormats[] = {"wav", "flac", "mp3", "m4a", "opus", "ogg"};
constexpr char kDefaultOutputFormat[] = "wav";

// ---- One file -------------------------------------------------------------

enum FileVerdict {
  kFileProcessed,  // the destination holds the cleaned recording
  kFileSkipped,    // already cleaned (its mark matches its audio); nothing written
  kFileRefused,    // the format or the length rules the file out; untouched
  kFileFailed,     // it could not be read or written, or its report failed
  kFileVerdicts
};

enum OutputStream { kToStdout, kToStderr };

// A piece of a file's output, kept in order so that a batch prints each
// file's lines together.
struct OutputPiece {
  OutputStream stream;
  std::string text;
};

struct FileJob {
  std::string source;
  std::string destination;
  // The names the messages show (the source "-" read into a temporary is
  // shown as "-"); empty: the paths themselves.
  std::string shownSource, shownDestination;
  RunSettings run;
  // Batch runs keep the output for one block; a single run prints as it goes.
  bool keepOutput = false;
  unsigned threads = 0;  // the run's share of the cores; 0: all of them
  // The run's lines go to the standard error: the destination is the
  // standard output (a pipeline), which must hold the recording alone.
  bool linesToStderr = false;
  // The form of the refusal of a foreign destination: the single form's
  // (with the command lines that would do it) or a batch's.
  bool singleForm = false;

  const std::string& ShownSource() const { return shownSource.empty() ? source : shownSource; }
  const std::string& ShownDestination() const { return shownDestination.empty() ? destination : shownDestination; }
  // Told how far the run is (0.0 to 1.0) with progressContext; null: not told.
  void (*progress)(void* context, double done) = nullptr;
  void* progressContext = nullptr;
};

struct FileResult {
  FileVerdict verdict = kFileFailed;
  std::vector<OutputPiece> output;  // only when the job keeps its output
  bool noMemory = false;            // it failed for memory: a batch tries it again alone
  bool interrupted = false;         // an interrupt stopped it before anything was written
};

FileResult RunFile(const FileJob& job);

// Writes the pieces to their streams in order, flushing each.
void PrintOutput(const std::vector<OutputPiece>& output);

// ---- Clip report ----------------------------------------------------------

// The share of part in total, in hundredths of a percent, rounded half up.
unsigned long long ShareHundredths(std::uint64_t part, std::uint64_t total);

// The level the final normalization clips at, on both sides.
constexpr std::int32_t kClipLevel = 32765;

// A share in hundredths of a percent as text: "0.12 %".
std::string PercentText(unsigned long long hundredths);

// What a file's one line says of a clean-up after its verb: "levels
// 10983/9763, 0.12 % / 0.48 % clipped" (each channel in order, left/right
// for stereo: the level the search found, about 2 % of the channel's
// samples above it, and the share of the channel the final normalization
// clipped); for one channel "level 10983, 0.12 % clipped". upper and
// clipped hold a figure per channel.
std::string FormatLevels(unsigned channels, std::uint64_t samplesPerChannel, const std::int32_t* upper,
                         const std::uint64_t* clipped);

// A level's magnitude as the final normalization takes it.
std::int32_t LevelMagnitude(std::int32_t level);

// ---- Picture --------------------------------------------------------------

// One channel of the audio, one entry per pixel column: its lowest and
// highest sample (the peak envelope), the band of one RMS deviation around
// the column's mean (kept within the peaks), and how many of its samples lie
// at or beyond the clip level, above and below.
struct ChannelEnvelope {
  std::vector<std::int16_t> low, high;
  std::vector<std::int16_t> rmsLow, rmsHigh;
  std::vector<std::uint64_t> clippedHigh, clippedLow;
  std::uint64_t frames = 0;  // the frames measured, over all columns
};

struct ReportPicture {
  std::string name;              // the recording's name, shown in the title
  std::uint32_t sampleRate = 0;  // frames per second for the time axis
  bool sampleRateAssumed = false;
  std::uint64_t frames = 0;
  // A mono recording shows one channel, stereo left and right, more
  // channels each in order (up to QUOBREL_MOST_CHANNELS).
  unsigned channels = 2;
  // Where the first frame lies on the time axis, in frames: 0 for a WAV
  // file's audio, the 64 frames of the header space for a raw image.
  std::uint64_t firstFrame = 0;
  ChannelEnvelope before[QUOBREL_MOST_CHANNELS], after[QUOBREL_MOST_CHANNELS];  // by channel
  // The search's levels (upper, then lower magnitude) and where the second
  // normalization put them.
  std::int32_t levelUpper[QUOBREL_MOST_CHANNELS] = {}, levelLower[QUOBREL_MOST_CHANNELS] = {};
  std::int32_t scaledUpper[QUOBREL_MOST_CHANNELS] = {}, scaledLower[QUOBREL_MOST_CHANNELS] = {};
  std::uint64_t clippedSamples[QUOBREL_MOST_CHANNELS] = {};
};

// How many pixel columns the waveforms get (fewer for very short files).
constexpr std::uint64_t kPictureColumns = 1000;

// The envelope of both channels of an image, one column per
// frames / columns frames.
void MeasureEnvelope(const SampleImage& image, std::uint64_t columns, ChannelEnvelope envelope[2]);

// The picture's look at the library's audio (quobrel_options.on_audio):
// the envelope before the clean-up, or after it, of the channels the image
// holds (channelCount 1: a mono image, both sides the same; a stereo image
// holds firstChannel and the next one).
void MeasurePictureAudio(ReportPicture& picture, bool after, const std::uint8_t* bytes, std::uint64_t length,
                         unsigned firstChannel = 0, unsigned channelCount = 2);

// The picture's figures from a run's report: length, channels, levels and
// where the gains put them, clip counts.
void TakePictureFigures(const quobrel_report& report, bool raw, ReportPicture& picture);

// The whole picture as a self-contained SVG document.
std::string RenderReportSvg(const ReportPicture& picture);

// Text with &, <, >, " and ' written as XML entities; bytes that XML cannot
// hold (control characters, broken UTF-8) become U+FFFD.
std::string EscapeXml(const std::string& text);

// ---- Batch ----------------------------------------------------------------

// A file of a batch.
struct BatchSource {
  std::string path;      // the file
  std::string relative;  // its place under an output folder: "take.wav", "archive/day1/take.wav"
  std::string problem;   // not empty: a folder that could not be read, and the message saying so
};

// The files of a batch's operands: each file as it is, each folder's
// recordings (its tree walked) in a fixed order. outputDirectory (may be
// empty) is skipped where the tree holds it; so are temporaries and
// backups ending in backupSuffix ("~" when empty).
std::vector<BatchSource> ListBatchSources(const std::vector<std::string>& operands, const std::string& outputDirectory,
                                          const std::string& backupSuffix);

// Runs every file of options.paths (the WAV files of a folder among them);
// returns the exit status.
int RunBatch(const ToolOptions& options);

// ---- Single form -----------------------------------------------------------

// SOURCE [DESTINATION]: "-" for the standard streams, a folder as the
// destination; returns the exit status.
int RunSingle(const ToolOptions& options);

#endif  // QUOBREL_CLI_TOOL_H
