// SPDX-License-Identifier: MIT
// libquobrel-clean's entries. A file goes through the engine's one run
// sequence (RunCleanup): WAV-aware through the WAV medium (a file that is
// no WAV file it reads is handed to the decoding medium of
// api/media_file.h), or raw as the classic export does it (refused first,
// as the other routes are, when the whole file and the run's overhead
// would not fit in the memory available). In-memory audio and images go through the chain's
// entry (RunStages) on an image of the same form. A host's small files (the
// tool's picture) are replaced by the platform's replace, its temporaries in
// the one table quobrel_remove_temporaries empties, and its runs share the
// cores by the worker pool's count; a host names its own leftovers by the
// creator tag the temporaries carry, and tells a gone creator by the same
// rule. Nothing thrown inside gets
// past an entry: an exception becomes QUOBREL_NO_MEMORY (allocation) or
// QUOBREL_BAD_ARGUMENT.
#include "api/quobrel/clean.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "api/clean_request.h"
#include "api/media_file.h"
#include "api/memory_budget.h"
#include "api/wav_file.h"
#include "engine/platform.h"
#include "engine/run.h"
#include "engine/run_print.h"
#include "engine/sample_image.h"
#include "engine/work_pool.h"
#include "wav/wav_image.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

// Offers the cleaning engine to host programs as plain C functions. Each cleaning entry resets the
// host's report and runs its worker under Guarded. The worker validates the options, fills a
// report of its own and hands it over with DeliverReport. Files pass through RunCleanup, with a
// second attempt by decoding when the WAV reading refuses them, while audio in memory goes through
// CleanImage to RunStages. A worker's state lives in its own locals, and a call rejected for bad
// arguments returns before delivery, leaving the host's report as the reset left it.
static_assert(QUOBREL_MOST_CHANNELS == kMostChannels, "the report has a place for every channel a file may have");

#define QUOBREL_TEXT(x) #x
// The extra macro level is needed because the stringizing operator does not expand its operand;
// applied directly, it would give the macro names. With 1, 2 and 3 the adjacent literals join into
// 1.2.3.
#define QUOBREL_VERSION_TEXT(a, b, c) QUOBREL_TEXT(a) "." QUOBREL_TEXT(b) "." QUOBREL_TEXT(c)

// Room for each part of a creator's tag (boot, namespace, process): more
// than any system gives, with the terminating zero; the scan's widths are
// one less.
constexpr std::size_t kCreatorPartRoom = 32;

static const char kVersionText[] =
    QUOBREL_VERSION_TEXT(QUOBREL_VERSION_MAJOR, QUOBREL_VERSION_MINOR, QUOBREL_VERSION_PATCH);

namespace {

// Runs body, turning anything thrown into a status.
template <typename Body>
quobrel_status Guarded(Body body) {
  // C callers cannot handle C++ exceptions, so everything that may throw, including the building
  // of strings, belongs inside body. The catch-all has to stay last.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return QUOBREL_NO_MEMORY;
  } catch (...) {
    return QUOBREL_BAD_ARGUMENT;
  }
}

#if defined(_WIN32)
std::wstring WideFromUtf8(const char* text) {
  const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  // Text that is not valid UTF-8 makes the counting call return 0, and the result is then an empty
  // string.
  if (needed <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &wide[0], needed);
  // With a length of -1 Windows counts the terminating zero as well: abc needs 4 characters and is
  // trimmed to 3 here.
  wide.resize(static_cast<std::size_t>(needed) - 1);
  return wide;
}
#endif

void CopyText(const std::string& text, char* out, std::size_t capacity);

void CopyRefusal(const std::string& text, quobrel_report& report) {
  CopyText(text, report.refusal, sizeof report.refusal);
}

void CopyText(const std::string& text, char* out, std::size_t capacity) { CopyReportText(text, out, capacity); }

// Where a call's destination stands before anything runs.
struct DestinationState {
  bool separate = true;  // not the source itself
  bool existing = false;  // a regular file is there
  bool backupTaken = false;  // the backup's name is another file
};

DestinationState LookAtDestination(const NativePath& source, const NativePath& destination,
                                   const quobrel_options& options) {
  DestinationState state;
  FileIdentity from, to;
  bool sourceRegular = false, regular = false;
  const bool haveSource = IdentityOfPath(source, from, sourceRegular);
  const bool haveDestination = IdentityOfPath(destination, to, regular);
  state.separate = !(haveSource && haveDestination && SameFileIdentity(from, to));
  state.existing = haveDestination && regular;
  // A real run looks at the backup's name only when it writes, under the
  // run's lock and after an interrupted rewrite is rolled back; a dry run,
  // which writes nothing, looks here (a pending rollback is its report).
  const std::string suffix = options.backup_suffix != nullptr ? options.backup_suffix : "";
  if (options.dry_run != 0 && state.existing && !suffix.empty() && options.existing != QUOBREL_EXISTING_REPLACE &&
      !RollbackPending(destination)) {
#if defined(_WIN32)
    const NativePath backup = destination + WideFromUtf8(suffix.c_str());
#else
    const NativePath backup = destination + suffix;
#endif
    FileIdentity taken;
    bool takenRegular = false;
    state.backupTaken = IdentityOfPath(backup, taken, takenRegular) && !KeepsSameContent(backup, destination);
  }
  return state;
}

// A raw run's file, refused before the run allocates its image when the
// image (the whole file) and the run's overhead would not fit.
struct RawFile {
  LineSink* lines = nullptr;
  MemoryBudget budget;
  bool memoryRefused = false;
  std::uint64_t memoryNeeded = 0;
};

RunOutcome MeasureRawFile(void* context, SourceFile& file, std::uint64_t fileLength, std::uint64_t& imageLength) {
  RawFile& raw = *static_cast<RawFile*>(context);
  raw.budget = ReadMemoryBudget();
  const std::uint64_t need = fileLength > UINT64_MAX - kRunOverheadBytes ? UINT64_MAX : kRunOverheadBytes + fileLength;
  if (!FitsInBudget(raw.budget, need)) {
    raw.memoryRefused = true;
    raw.memoryNeeded = need;
    errno = ENOMEM;
    return kRunNoMemory;
  }
  raw.lines->Release();
  return kWholeFileMedium.measure(nullptr, file, fileLength, imageLength);
}

quobrel_status CleanFile(const NativePath& source, const std::string& shownName, const NativePath& destination,
                         const quobrel_options* given, quobrel_report* host) {
  quobrel_options options;
  if (!ReadOptions(given, options) || !ReportUsable(host)) return QUOBREL_BAD_ARGUMENT;
  quobrel_report report;
  quobrel_report_init(&report);
  if (options.existing != QUOBREL_EXISTING_KEEP && options.existing != QUOBREL_EXISTING_REPLACE) {
    return QUOBREL_BAD_ARGUMENT;
  }
  const bool keepExisting = options.existing == QUOBREL_EXISTING_KEEP;
  // A recording whose replace was cut between its renames gets its name
  // back before anything looks at it.
  if (options.dry_run == 0) RecoverInterruptedRename(source);
  const DestinationState destinationState = LookAtDestination(source, destination, options);
  if (destinationState.backupTaken ||
      (options.mode == QUOBREL_MODE_RAW && keepExisting && destinationState.separate && destinationState.existing)) {
    // Nothing runs: a raw image carries no mark that could tell its own
    // cleaned copy, and a backup is never made over another file.
    report.backup_exists = destinationState.backupTaken ? 1 : 0;
    DeliverReport(report, host);
    return QUOBREL_DESTINATION_EXISTS;
  }

  LineSink lines;
  lines.options = &options;
  RunLookout lookout{&options, &report, nullptr};
  WavFile wav;
  wav.mark = options.mark != 0;
  wav.again = options.again != 0;
  wav.dryRun = options.dry_run != 0;
  wav.threads = options.threads;
  wav.lines = &lines;
  wav.separateDestination = destinationState.separate ? &destination : nullptr;
  wav.namedFormat = FormatOfName(destination);
  wav.keepExisting = keepExisting;
  if (options.backup_suffix != nullptr) wav.backupSuffix = options.backup_suffix;
  const RunMedium medium = MediumFor(wav);
  lookout.pairs = &wav.pairs;

  RunNotes notes;
  RunRequest request = FileRunRequest(source, shownName, destination, options, lines, lookout, report, notes);
  // The banner waits until the file is accepted: a refused or skipped
  // file shows no run.
  lines.holding = true;
  RawFile raw;
  raw.lines = &lines;
  const RunMedium rawMedium{MeasureRawFile, kWholeFileMedium.fill, kWholeFileMedium.write, &raw};
  request.medium = options.mode == QUOBREL_MODE_WAV ? &medium : &rawMedium;
  const RunOutcome outcome = RunCleanup(request);
  if (options.mode == QUOBREL_MODE_WAV && wav.refused && !wav.destinationExists && MediaRouteTakes(wav.layout, destinationState.separate)) {
    // Not a WAV file the clean-up reads as it is: decoded, into a new file.
    MediaCall call;
    call.source = &source;
    call.shownName = &shownName;
    call.destination = &destination;
    call.separate = destinationState.separate;
    call.options = &options;
    call.wavRefusal = WavRefusalText(wav.layout);
    quobrel_report_init(&report);
    const quobrel_status decoded = CleanMediaFile(call, report);
    DeliverReport(report, host);
    return decoded;
  }
  quobrel_status status = StatusOf(outcome);
  TakeRunNotes(notes, report);
  if (wav.backupMade) report.backup_made = 1;
  if (notes.backupExists || wav.copyResult == kReplaceBackupExists) {
    report.backup_exists = 1;
    status = QUOBREL_DESTINATION_EXISTS;
  }
  if (wav.refused || wav.skipped || wav.memoryRefused || raw.memoryRefused || wav.copyResult != kReplaced) {
    lines.Drop();
  } else {
    lines.Release();
  }
  if (options.mode == QUOBREL_MODE_WAV) {
    report.channels = wav.plan.channels;
    report.sample_rate = wav.layout.format.sampleRate;
    report.frames = wav.plan.frames;
    report.marked = wav.marked || wav.skipped;
    if (wav.marked) report.mark_place = wav.markInAttribute ? QUOBREL_MARK_IN_ATTRIBUTE : QUOBREL_MARK_IN_FILE;
    if (wav.skipped && wav.layout.mark.present) {
      report.mark_place = wav.layout.mark.inAttribute ? QUOBREL_MARK_IN_ATTRIBUTE : QUOBREL_MARK_IN_FILE;
    }
    if (wav.noMarkReason[0] != '\0') {
      CopyText(std::string(wav.noMarkReason) + ", and its file system keeps no extended attributes for a mark",
               report.no_mark_reason, sizeof report.no_mark_reason);
    }
    report.converted = MediumConverts(wav) ? 1 : 0;
    if (!wav.refused) {
      report.audio_bytes_claimed = wav.layout.claimedBytes;
      report.audio_bytes_held = wav.layout.heldBytes;
    }
    if (wav.memoryRefused) {
      report.memory_needed = wav.memoryNeeded;
      report.memory_available = wav.memoryAvailable;
    }
    report.copied = wav.copied ? 1 : 0;
    report.destination_done = wav.destinationDone ? 1 : 0;
    if (wav.skipped) status = QUOBREL_ALREADY_CLEANED;
    if (wav.destinationExists) status = QUOBREL_DESTINATION_EXISTS;
    if (wav.refused && !wav.destinationExists) {
      report.channels = wav.layout.format.channels;
      CopyRefusal(MediumRefusalText(wav), report);
    }
  } else {
    report.channels = 2;
    if (raw.memoryRefused) {
      report.memory_needed = raw.memoryNeeded;
      report.memory_available = raw.budget.available;
    }
  }
  report.channel_count = report.channels <= QUOBREL_MOST_CHANNELS ? report.channels : 0;
  DeliverReport(report, host);
  return status;
}

// The chain on an image of the pair's channels in memory, with the
// options' callbacks.
quobrel_status CleanImage(SampleImage image, const ChannelPair& pair, const quobrel_options& options,
                          quobrel_report& report) {
  LineSink lines;
  lines.options = &options;
  RunState state;
  state.printer = PrinterFor(lines);
  state.progress = ProgressFor(options);
  state.threads = options.threads;
  state.image = image;
  // Tested before any callback sees the audio and before the chain runs, so a short image is left
  // unchanged.
  if (image.length < kMinimumLength) {
    PrintText(state.printer, "This sample is too short for being processed !\n");
    return QUOBREL_TOO_SHORT;
  }
  // Has to come before RunStages, which works on this same image in place; afterwards the original
  // samples are gone.
  ShowAudio(options, QUOBREL_AUDIO_BEFORE, pair, image);
  RunStages(state);
  // A cancelled run may leave the image partly processed, and no figures are filled. Callers
  // protect the host's data by copying results back only on QUOBREL_DONE.
  if (state.cancelled) return QUOBREL_CANCELLED;
  FillFigures(state, pair, report);
  ShowAudio(options, QUOBREL_AUDIO_AFTER, pair, image);
  if (options.on_progress != nullptr) (void)options.on_progress(options.context, 1.0);  // done: no more to cancel
  return QUOBREL_DONE;
}

// An image of our own for the in-memory entries, released on every path.
struct OwnedImage {
  // Stays null until an image is allocated, and the destructor passes on whatever is here. An
  // OwnedImage must not be copied, since both copies would release the same bytes.
  std::uint8_t* bytes = nullptr;
  ~OwnedImage() { ReleaseImage(bytes); }
};

// Writes the low byte first whatever the machine's own byte order: -2 is 0xFFFE and is stored as
// FE FF.
void PutSample(std::uint8_t* at, std::int16_t sample) {
  const std::uint16_t bits = static_cast<std::uint16_t>(sample);
  at[0] = static_cast<std::uint8_t>(bits & 0xFFu);
  at[1] = static_cast<std::uint8_t>(bits >> 8);
}

// The exact inverse of PutSample, so a sample the chain leaves alone comes back unchanged.
std::int16_t TakeSample(const std::uint8_t* at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
}

quobrel_status CleanPcm16(std::int16_t* samples, std::uint64_t frames, unsigned channels,
                          const quobrel_options* given, quobrel_report* host) {
  quobrel_options options;
  if (!ReadOptions(given, options) || !ReportUsable(host)) return QUOBREL_BAD_ARGUMENT;
  if ((channels != 1 && channels != 2) || (samples == nullptr && frames != 0)) return QUOBREL_BAD_ARGUMENT;
  if (frames > (UINT64_MAX - kFrameRegionStart) / kStereoFrameBytes) return QUOBREL_NO_MEMORY;
  quobrel_report report;
  quobrel_report_init(&report);
  report.channels = channels;
  report.frames = frames;
  const std::uint64_t count = frames * channels;
  const WavImagePlan plan = PlanImageFor(channels, count * kMonoSampleBytes);
  quobrel_status status = QUOBREL_TOO_SHORT;
  if (plan.imageLength >= kMinimumLength) {
    OwnedImage owned;
    owned.bytes = AllocateImage(plan.imageLength);
    if (owned.bytes == nullptr) return QUOBREL_NO_MEMORY;
    std::uint8_t* audio = owned.bytes + kFrameRegionStart;
    std::memset(owned.bytes, 0, kFrameRegionStart);
    for (std::uint64_t i = 0; i < count; ++i) PutSample(audio + i * kMonoSampleBytes, samples[i]);
    SpreadAudio(owned.bytes, plan);
    status = CleanImage(SampleImage{owned.bytes, plan.imageLength}, PlanChannelPairs(channels).front(), options, report);
    if (status == QUOBREL_DONE) {
      GatherAudio(owned.bytes, plan);
      for (std::uint64_t i = 0; i < count; ++i) samples[i] = TakeSample(audio + i * kMonoSampleBytes);
    }
  } else {
    LineSink lines;
    lines.options = &options;
    PrintText(PrinterFor(lines), "This sample is too short for being processed !\n");
  }
  DeliverReport(report, host);
  return status;
}

quobrel_status CleanRawImage(std::uint8_t* bytes, std::uint64_t length, const quobrel_options* given,
                             quobrel_report* host) {
  quobrel_options options;
  if (!ReadOptions(given, options) || !ReportUsable(host) || (bytes == nullptr && length != 0)) {
    return QUOBREL_BAD_ARGUMENT;
  }
  quobrel_report report;
  quobrel_report_init(&report);
  report.channels = 2;
  SampleImage image{bytes, length};
  report.frames = CountFrames(image);
  // A run that may be cancelled works on a copy, so that a cancelled run
  // leaves the host's image as it was.
  OwnedImage copy;
  // Images below the minimum need no copy, since CleanImage returns before touching them. Without
  // a progress callback the chain works directly on the host's bytes, which saves a second image
  // of the same size.
  if (options.on_progress != nullptr && length >= kMinimumLength) {
    copy.bytes = AllocateImage(length);
    if (copy.bytes == nullptr) return QUOBREL_NO_MEMORY;
    std::memcpy(copy.bytes, bytes, static_cast<std::size_t>(length));
    image.bytes = copy.bytes;
  }
  const quobrel_status status = CleanImage(image, PlanChannelPairs(2).front(), options, report);
  // Only the frame region goes back, so the bytes in front of it in the host's image are not
  // written. Without a copy the results are already in place.
  if (status == QUOBREL_DONE && copy.bytes != nullptr) {
    std::memcpy(bytes + kFrameRegionStart, copy.bytes + kFrameRegionStart,
                static_cast<std::size_t>(length - kFrameRegionStart));
  }
  DeliverReport(report, host);
  return status;
}


// Every report field the library knows starts from zero on each call,
// whatever an earlier call left in it (a newer host's own fields are left
// as they are); a report the call cannot use is left alone.
void ResetReport(quobrel_report* report) {
  if (report == nullptr || !ReportUsable(report)) return;
  // Saved first because the initialiser clears the field and writes the clipped size into it. A
  // host whose structure is larger than ours gets its own size back below, with its extra fields
  // untouched.
  const std::size_t size = report->size;
  quobrel_report_init_sized(report, size < sizeof *report ? size : sizeof *report);
  report->size = size;
}

}  // namespace

extern "C" {

// Each field is set only when it lies wholly inside the host's size: the
// defaults an older host's structure can hold, nothing beyond it.
QUOBREL_CLEAN_API void quobrel_options_init_sized(quobrel_options* options, size_t size) {
  // The structure must at least hold its size field, which is written at the end; with anything
  // smaller the call does nothing.
  if (options == nullptr || size < sizeof options->size) return;
  quobrel_options defaults;
  // Zeroing the whole structure gives each field not named below a defined default, null callbacks
  // included, and clears the padding that is copied along.
  std::memset(&defaults, 0, sizeof defaults);
  defaults.mode = QUOBREL_MODE_WAV;
  defaults.mark = 1;
  // Copies the shorter of the two lengths. A host built with fewer fields gets only what it has
  // room for, and one with more has the rest zeroed by the next step.
  std::memcpy(options, &defaults, size < sizeof defaults ? size : sizeof defaults);
  if (size > sizeof defaults) std::memset(reinterpret_cast<char*>(options) + sizeof defaults, 0, size - sizeof defaults);
  // Comes last because the copy above has just overwritten the field with 0.
  options->size = size;
}

QUOBREL_CLEAN_API void quobrel_report_init_sized(quobrel_report* report, size_t size) {
  if (report == nullptr || size < sizeof report->size) return;
  // Clears all the bytes the host declares, including fields this library does not know, so size
  // must not exceed the real structure. ResetReport clips the size before calling for that reason.
  std::memset(report, 0, size);
  report->size = size;
}

QUOBREL_CLEAN_API quobrel_status quobrel_clean_file(const char* source, const char* destination,
                                                    const quobrel_options* options, quobrel_report* report) {
  // Runs ahead of the argument checks, so that a rejected call does not leave an earlier call's
  // figures in the report.
  ResetReport(report);
  if (source == nullptr || destination == nullptr) return QUOBREL_BAD_ARGUMENT;
  return Guarded([&] {
#if defined(_WIN32)
    // The conversions allocate and may throw, so they are made inside the guarded body. The name
    // shown in messages is converted separately from the path used to open the file.
    const std::wstring wideSource = WideFromUtf8(source);
    return CleanFile(wideSource, ConvertToMultibyte(wideSource.c_str()), WideFromUtf8(destination), options,
                     report);
#else
    // The source is passed twice, once as the path to open and once as the name to show; here both
    // are the same text.
    return CleanFile(source, source, destination, options, report);
#endif
  });
}

#if defined(_WIN32)
QUOBREL_CLEAN_API quobrel_status quobrel_clean_file_w(const wchar_t* source, const wchar_t* destination,
                                                      const quobrel_options* options, quobrel_report* report) {
  ResetReport(report);
  if (source == nullptr || destination == nullptr) return QUOBREL_BAD_ARGUMENT;
  return Guarded([&] { return CleanFile(source, ConvertToMultibyte(source), destination, options, report); });
}
#endif

QUOBREL_CLEAN_API quobrel_status quobrel_clean_pcm16(int16_t* samples, uint64_t frames, unsigned channels,
                                                     const quobrel_options* options, quobrel_report* report) {
  ResetReport(report);
  // The sample pointer and channel count are checked in CleanPcm16, after the options.
  return Guarded([&] { return CleanPcm16(samples, frames, channels, options, report); });
}

QUOBREL_CLEAN_API quobrel_status quobrel_clean_image(uint8_t* bytes, uint64_t length,
                                                     const quobrel_options* options, quobrel_report* report) {
  ResetReport(report);
  return Guarded([&] { return CleanRawImage(bytes, length, options, report); });
}

// The text is static, so it stays valid for as long as the library is loaded and must not be
// freed.
QUOBREL_CLEAN_API const char* quobrel_version(void) { return kVersionText; }

QUOBREL_CLEAN_API unsigned quobrel_version_number(void) { return QUOBREL_VERSION_NUMBER; }

QUOBREL_CLEAN_API void quobrel_remove_temporaries(void) { RemoveLiveTemporaries(); }

QUOBREL_CLEAN_API quobrel_status quobrel_replace_file(const char* path, const uint8_t* bytes, uint64_t length) {
  if (path == nullptr || (bytes == nullptr && length != 0)) return QUOBREL_BAD_ARGUMENT;
  return Guarded([&] {
#if defined(_WIN32)
    const NativePath native = WideFromUtf8(path);
#else
    const NativePath native = path;
#endif
    return ReplaceDestination(native, bytes, length) ? QUOBREL_DONE : QUOBREL_COULD_NOT_WRITE;
  });
}

#if defined(_WIN32)
QUOBREL_CLEAN_API quobrel_status quobrel_replace_file_w(const wchar_t* path, const uint8_t* bytes, uint64_t length) {
  if (path == nullptr || (bytes == nullptr && length != 0)) return QUOBREL_BAD_ARGUMENT;
  return Guarded([&] { return ReplaceDestination(path, bytes, length) ? QUOBREL_DONE : QUOBREL_COULD_NOT_WRITE; });
}
#endif

QUOBREL_CLEAN_API unsigned quobrel_share_of_cores(unsigned runs) { return ShareOfCores(runs); }

QUOBREL_CLEAN_API size_t quobrel_creator_tag(char* out, size_t capacity) {
  if (out != nullptr && capacity > 0) out[0] = '\0';
  try {
    const std::string tag = CreatorTag();
    if (out != nullptr && capacity > tag.size()) std::memcpy(out, tag.c_str(), tag.size() + 1);
    return tag.size();
  } catch (...) {
    return 0;
  }
}

QUOBREL_CLEAN_API int quobrel_creator_is_gone(const char* tag) {
  if (tag == nullptr) return 0;
  try {
    char boot[kCreatorPartRoom], space[kCreatorPartRoom], pid[kCreatorPartRoom];
    int end = 0;
    if (std::sscanf(tag, "%31[0-9a-f]-%31[0-9]-%31[0-9]%n", boot, space, pid, &end) != 3 || tag[end] != '\0') {
      return 0;
    }
    return CreatorIsGone(boot, space, std::strtol(pid, nullptr, 10)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

QUOBREL_CLEAN_API void quobrel_end_when_whole(int status) { EndWhenWhole(status); }

QUOBREL_CLEAN_API const char* quobrel_status_text(quobrel_status status) {
  switch (status) {
    case QUOBREL_DONE: return "done";
    case QUOBREL_ALREADY_CLEANED: return "already cleaned";
    case QUOBREL_COULD_NOT_OPEN: return "could not be read";
    case QUOBREL_TOO_SHORT: return "is too short to be processed";
    case QUOBREL_NO_MEMORY: return "does not fit in memory";
    case QUOBREL_COULD_NOT_WRITE: return "could not be written; the destination is unchanged";
    case QUOBREL_REFUSED_FORMAT: return "refused";
    case QUOBREL_CHANGED_WHILE_CLEANING: return "changed while it was being cleaned; nothing was replaced";
    case QUOBREL_CANCELLED: return "cancelled; nothing was written";
    case QUOBREL_BAD_ARGUMENT: return "bad argument";
    case QUOBREL_DESTINATION_EXISTS: return "exists and is not a cleaned copy of the source; nothing was written";
    case QUOBREL_REFUSED_LOSSY: return "is compressed and is never cleaned in place; clean it into a new file";
    case QUOBREL_CHANGED_NOT_COMPLETED: return "was changed, but the run could not be completed; the destination "
                                               "no longer holds its old content";
  }
  return "unknown status";
}

}  // extern "C"
