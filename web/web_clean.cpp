// SPDX-License-Identifier: MIT
// The page module's one entry: cleans a file of the module's in-memory file
// system in place through libquobrel-clean's quobrel_clean_file (WAV mode,
// mark on; again when the page's "Clean again" asks) and draws the tool's
// picture of it (the same envelopes, levels and clip marks as `quobrel
// --report`). The run's lines go to the standard output and the page's
// messages to the standard error, which the worker receives line by line;
// the progress goes to the module's quobrelProgress; the picture is written
// to PICTURE. Returns 0 written, 1 already cleaned (nothing written),
// 2 refused, 3 failed, 4 not a file the module reads (a compressed format,
// which needs FFmpeg, not in the module): the page then decodes it with the
// browser's own decoder and hands the samples to the second entry.
//
// quobrel_web_clean_decoded takes such samples (planar floats, as the
// browser's AudioBuffer holds them), brings each to 16 bits by the sample
// rule of samples/sample_encoding.h (floor(x * 32768 + 0.5), saturated),
// cleans them through quobrel_clean_pcm16 (a channel pair at a time, by the
// pairs rule; the run's lines, figures and picture are the first pair's)
// and writes a new 16-bit WAV file at OUTPUT. Returns 0 written, 2 refused,
// 3 failed.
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
#include <vector>

#include <quobrel/clean.h>

#include "cli/tool.h"
#include "decode/media_decode.h"
#include "flac/flac_codec.h"
#include "encode/wav_output.h"
#include "samples/channel_pairs.h"
#include "samples/sample_encoding.h"

EM_JS(void, PostProgress, (double done), { Module["quobrelProgress"](done); });

namespace {

enum WebVerdict { kWebWritten = 0, kWebAlreadyCleaned = 1, kWebRefused = 2, kWebFailed = 3, kWebDecodeHere = 4 };

// Whether a refusal is the one for a format that needs FFmpeg.
bool NeedsDecoding(const char* refusal) {
  const std::string text = refusal;
  const std::string needs = kNeedsFfmpegText;
  // The module is built without libFLAC (the page's size): FLAC goes to the
  // browser's decoder like the compressed formats.
  if (text.find(kFlacNotBuiltText) != std::string::npos) return true;
  return text.size() >= needs.size() && text.compare(text.size() - needs.size(), needs.size(), needs) == 0;
}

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

bool WriteBytes(const char* path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool flushed = std::fflush(file) == 0;
  return std::fclose(file) == 0 && written && flushed;
}

bool WritePicture(const char* path, const ReportPicture& picture) {
  const std::string svg = RenderReportSvg(picture);
  return WriteBytes(path, std::vector<std::uint8_t>(svg.begin(), svg.end()));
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
    case QUOBREL_REFUSED_FORMAT:
      if (NeedsDecoding(report.refusal)) return kWebDecodeHere;
      Say(RefusedText(report));
      return kWebRefused;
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

extern "C" EMSCRIPTEN_KEEPALIVE int quobrel_web_clean_decoded(const float* planar, double frameCount, unsigned channels,
                                                              unsigned rate, const char* output, const char* picture) {
  const std::uint64_t frames = static_cast<std::uint64_t>(frameCount);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(frames * channels));
  for (unsigned channel = 0; channel < channels; ++channel) {
    const float* from = planar + channel * frames;
    for (std::uint64_t i = 0; i < frames; ++i) {
      samples[static_cast<std::size_t>(i * channels + channel)] = FloatTo16(static_cast<double>(from[i]));
    }
  }
  WebRun run;
  quobrel_report report;
  quobrel_report_init(&report);
  std::vector<std::int16_t> pairSamples;
  bool first = true;
  for (const ChannelPair& pair : PlanChannelPairs(channels)) {
    const unsigned width = pair.mono ? 1 : 2;
    pairSamples.resize(static_cast<std::size_t>(frames * width));
    for (std::uint64_t i = 0; i < frames; ++i) {
      pairSamples[static_cast<std::size_t>(i * width)] = samples[static_cast<std::size_t>(i * channels + pair.left)];
      if (!pair.mono) pairSamples[static_cast<std::size_t>(i * width + 1)] = samples[static_cast<std::size_t>(i * channels + pair.right)];
    }
    quobrel_options options;
    quobrel_options_init(&options);
    if (first) {
      options.on_line = PrintLine;
      options.on_progress = TellProgress;
      options.on_channels_audio = LookAtAudio;
      options.context = &run;
    }
    quobrel_report pairReport;
    quobrel_report_init(&pairReport);
    const quobrel_status status = quobrel_clean_pcm16(pairSamples.data(), frames, width, &options, &pairReport);
    if (status != QUOBREL_DONE) {
      Say(FailedText(status));
      return status == QUOBREL_TOO_SHORT ? kWebRefused : kWebFailed;
    }
    if (first) report = pairReport;
    first = false;
    for (std::uint64_t i = 0; i < frames; ++i) {
      samples[static_cast<std::size_t>(i * channels + pair.left)] = pairSamples[static_cast<std::size_t>(i * width)];
      if (!pair.mono) samples[static_cast<std::size_t>(i * channels + pair.right)] = pairSamples[static_cast<std::size_t>(i * width + 1)];
    }
  }
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!WavOutputHeader(channels, rate, 0, frames, std::vector<MediaTag>(), bytes, why)) {
    Say("The cleaned copy could not be made: " + why + ".");
    return kWebFailed;
  }
  AppendWavAudio(samples.data(), samples.size(), bytes);
  if (!WriteBytes(output, bytes)) {
    Say(FailedText(QUOBREL_COULD_NOT_WRITE));
    return kWebFailed;
  }
  Say(CleanedText(report));
  run.picture.name = output;
  run.picture.sampleRate = rate;
  TakePictureFigures(report, false, run.picture);
  if (!WritePicture(picture, run.picture)) Say("The picture of the recording could not be drawn.");
  return kWebWritten;
}
