// SPDX-License-Identifier: MIT
// The parts every libquobrel-clean entry shares: the host's options and
// report read and written by their size field, the run's lines passed to
// the host (or held back until a file is accepted), progress and the look at
// the audio turned into the engine's callbacks, the report filled from a
// run's state, and the run's outcomes turned into statuses.
#ifndef QUOBREL_API_CLEAN_REQUEST_H
#define QUOBREL_API_CLEAN_REQUEST_H

#include <cstddef>
#include <string>
#include <vector>

#include "api/quobrel/clean.h"
#include "engine/run.h"
#include "engine/run_state.h"
#include "samples/channel_pairs.h"

// The first published structures ended here: a host's size may not be less.
constexpr std::size_t kOldestOptionsSize = offsetof(quobrel_options, on_audio);
constexpr std::size_t kOldestReportSize = offsetof(quobrel_report, gain_left);

// The host's options over the defaults; false when the size or a field is bad.
bool ReadOptions(const quobrel_options* given, quobrel_options& options);

// False when the report's size is bad (a null report is fine).
bool ReportUsable(const quobrel_report* report);

// Copies the library's report into the host's, as far as both know it.
void DeliverReport(const quobrel_report& full, quobrel_report* host);

// The run's lines on their way to the host. While held, lines wait; a file
// refused or skipped drops them, so that the host sees no run at all.
struct LineSink {
  const quobrel_options* options = nullptr;
  bool holding = false;
  std::string held;

  void Release();
  void Drop() { held.clear(), holding = false; }
};

RunPrinter PrinterFor(LineSink& sink);
RunProgress ProgressFor(const quobrel_options& options);

// What the entries gather from a run for the report and the host's look:
// the channels each of the run's images holds (null or empty: one stereo
// image).
struct RunLookout {
  const quobrel_options* options = nullptr;
  quobrel_report* report = nullptr;
  const std::vector<ChannelPair>* pairs = nullptr;
};

RunObserver ObserverFor(RunLookout& lookout);

// The channels of the image a state works on.
ChannelPair PairOf(const RunLookout& lookout, const RunState& state);

// The figures of a finished chain into the report: those of the pair's
// channels and, for the run's first image, the _left and _right fields.
void FillFigures(const RunState& state, const ChannelPair& pair, quobrel_report& report);

// The host's looks at an image of the pair's channels.
void ShowAudio(const quobrel_options& options, int stage, const ChannelPair& pair, const SampleImage& image);

quobrel_status StatusOf(RunOutcome outcome);

// What a file's run is given, whatever its medium: the names, the lines,
// the looks, progress, threads, the dry run and the backup. The report
// receives the system's error; notes the run's notes.
RunRequest FileRunRequest(const NativePath& source, const std::string& shownName, const NativePath& destination,
                          const quobrel_options& options, LineSink& lines, RunLookout& lookout,
                          quobrel_report& report, RunNotes& notes);

// Text into a report's NUL-terminated field of capacity bytes, cut to fit.
void CopyReportText(const std::string& text, char* out, std::size_t capacity);

// The notes of a file's write, into the report.
void TakeRunNotes(const RunNotes& notes, quobrel_report& report);

#endif  // QUOBREL_API_CLEAN_REQUEST_H
