// SPDX-License-Identifier: MIT
// The page module's one entry: cleans a file of the module's in-memory file
// system in place through libquobrel-clean's quobrel_clean_file (WAV mode,
// mark on; again when the page's "Clean again" asks) and draws the tool's
// picture of it (the same envelopes, levels and clip marks as `quobrel
// --report`). The run's lines go to the standard output and the page's
// messages to the standard error, which the worker receives line by line;
// the progress goes to the module's quobrelProgress; the picture is written
// to PICTURE. Returns 0 written, 1 already cleaned (nothing written),
// 2 refused, 3 failed.
//
// The messages are for a browser user: plain sentences about the file in
// hand, no command lines or options (the page has a button where the tool
// has --again), and no file names (the page shows each file's name above
// its messages). The file on the user's disk is never touched: the page
// only offers the cleaned copy as a download.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <quobrel/clean.h>

#include "cli/tool.h"

EM_JS(void, PostProgress, (double done), { Module["quobrelProgress"](done); });

namespace {

enum WebVerdict { kWebWritten = 0, kWebAlreadyCleaned = 1, kWebRefused = 2, kWebFailed = 3 };

// The page's look at the run: the picture the library's audio fills.
struct WebRun {
  ReportPicture picture;
};

void PrintLine(void*, const char* text, std::size_t length) {
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

int TellProgress(void*, double done) {
  PostProgress(done);
  return 0;
}

void LookAtAudio(void* context, int stage, unsigned firstChannel, unsigned channelCount, const std::uint8_t* bytes,
                 std::uint64_t length) {
  MeasurePictureAudio(static_cast<WebRun*>(context)->picture, stage == QUOBREL_AUDIO_AFTER, bytes, length,
                      firstChannel, channelCount);
}

void Say(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// "0.16 %"
std::string Share(std::uint64_t part, std::uint64_t total) {
  const unsigned long long hundredths = ShareHundredths(part, total);
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%02llu %%", hundredths / 100u, hundredths % 100u);
  return text;
}

std::string Count(std::uint64_t value) { return std::to_string(static_cast<unsigned long long>(value)); }

std::string CleanedText(const quobrel_report& report) {
  const std::uint64_t frames = report.frames;
  std::string text = "The loudest peaks were clipped: ";
  if (report.channels == 1) {
    text += Count(report.clipped_left) + " of " + Count(frames) + " samples (" + Share(report.clipped_left, frames) +
            ").";
  } else if (report.channel_count <= 2) {
    text += Count(report.clipped_left) + " samples of the left channel (" + Share(report.clipped_left, frames) +
            ") and " + Count(report.clipped_right) + " of the right (" + Share(report.clipped_right, frames) +
            "), of " + Count(frames) + " each.";
  } else {
    for (unsigned channel = 0; channel < report.channel_count; ++channel) {
      const std::uint64_t clipped = report.channel_clipped[channel];
      text += (channel == 0 ? "" : ", ") + Count(clipped) + " samples of channel " + Count(channel + 1) + " (" +
              Share(clipped, frames) + ")";
    }
    text += ", of " + Count(frames) + " each.";
  }
  return text + " Your original file is unchanged; download the cleaned copy below.";
}

// What the file is, from the library's refusal ("a WAV file with 24-bit PCM
// samples; only 16-bit ... for example: sox ..."): the part before its
// advice, which names programs to run.
std::string WhatTheFileIs(const char* refusal) {
  const std::string text = refusal;
  const std::size_t advice = text.find("; ");
  return advice == std::string::npos ? text : text.substr(0, advice);
}

std::string RefusedText(const quobrel_report& report) {
  const std::string what = WhatTheFileIs(report.refusal);
  const std::string text = what.empty() ? std::string("This file cannot be cleaned here") : "This is " + what;
  return text + ". WAV or AIFF recordings (PCM, float, A-law or mu-law) with up to 32 channels can be cleaned here: save "
                "or export it in that form from your recording app or audio editor, then add it again.";
}

std::string FailedText(quobrel_status status) {
  switch (status) {
    case QUOBREL_TOO_SHORT: return "The recording is too short to be cleaned (under 20000 bytes).";
    case QUOBREL_NO_MEMORY:
      return "The browser could not give this page enough memory for the recording. Close other tabs or windows "
             "and try again.";
    case QUOBREL_COULD_NOT_OPEN: return "The file could not be read.";
    case QUOBREL_COULD_NOT_WRITE: return "The cleaned copy could not be made: the browser's memory for the page is full.";
    default: break;
  }
  return std::string("The recording ") + quobrel_status_text(status) + ".";
}

bool WritePicture(const char* path, const ReportPicture& picture) {
  const std::string svg = RenderReportSvg(picture);
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(svg.data(), 1, svg.size(), file) == svg.size();
  const bool flushed = std::fflush(file) == 0;
  return std::fclose(file) == 0 && written && flushed;
}

}  // namespace

extern "C" EMSCRIPTEN_KEEPALIVE int quobrel_web_clean(const char* name, const char* picture, int again) {
  WebRun run;
  quobrel_options options;
  quobrel_options_init(&options);
  options.again = again != 0 ? 1 : 0;
  options.on_line = PrintLine;
  options.on_progress = TellProgress;
  options.on_channels_audio = LookAtAudio;
  options.context = &run;
  quobrel_report report;
  quobrel_report_init(&report);
  const quobrel_status status = quobrel_clean_file(name, name, &options, &report);
  switch (status) {
    case QUOBREL_DONE: break;
    case QUOBREL_ALREADY_CLEANED:
      Say("This recording carries Quobrel's mark and its audio has not changed since it was cleaned, so it was "
          "left as it is. \"Clean again\" cleans it once more.");
      return kWebAlreadyCleaned;
    case QUOBREL_REFUSED_FORMAT: Say(RefusedText(report)); return kWebRefused;
    case QUOBREL_TOO_SHORT: Say(FailedText(status)); return kWebRefused;
    default: Say(FailedText(status)); return kWebFailed;
  }
  Say(CleanedText(report));
  run.picture.name = name;
  run.picture.sampleRate = report.sample_rate;
  TakePictureFigures(report, false, run.picture);
  if (!WritePicture(picture, run.picture)) Say("The picture of the recording could not be drawn.");
  return kWebWritten;
}
