/* SPDX-License-Identifier: MIT */
/* A host program in C for libquobrel-clean that holds its audio in memory:
   two seconds of a quiet, offset stereo signal made here (as a recorder's
   buffer would hold it), cleaned in place by quobrel_clean_pcm16, with the
   progress the library reports and the levels before and after.

     clean_samples

   The result is the audio a WAV-aware clean-up of a file holding these
   samples would write. Exit status: 0 when the samples were cleaned. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <quobrel/clean.h>

enum { kRate = 16000, kSeconds = 2, kChannels = 2 };

/* A triangle wave of 400 Hz, amplitude 900 on the left and 600 on the right,
   with a DC offset (+300, -150) and a little noise: too quiet and offset. */
static void MakeRecording(int16_t* samples, uint64_t frames) {
  uint32_t noise = 12345;
  for (uint64_t frame = 0; frame < frames; ++frame) {
    int phase = (int)(frame % 40);                     /* 40 frames a period at 16 kHz */
    int triangle = phase < 20 ? phase - 10 : 30 - phase; /* -10 .. +10 */
    noise = noise * 1103515245u + 12345u;
    int jitter = (int)((noise >> 16) % 41) - 20;
    samples[2 * frame] = (int16_t)(triangle * 90 + 300 + jitter);
    samples[2 * frame + 1] = (int16_t)(triangle * 60 - 150 + jitter);
  }
}

static void Extremes(const int16_t* samples, uint64_t frames, int* lowest, int* highest) {
  *lowest = 0;
  *highest = 0;
  for (uint64_t i = 0; i < frames * kChannels; ++i) {
    if (samples[i] < *lowest) *lowest = samples[i];
    if (samples[i] > *highest) *highest = samples[i];
  }
}

/* Called now and then with the share done; returning nonzero would cancel. */
static int ShowProgress(void* context, double done) {
  int* last_shown = context;
  int percent = (int)(done * 100.0);
  if (percent >= *last_shown + 25) {
    printf("progress: %d %%\n", percent);
    *last_shown = percent;
  }
  return 0;
}

int main(void) {
  const uint64_t frames = (uint64_t)kRate * kSeconds;
  int16_t* samples = malloc(frames * kChannels * sizeof *samples);
  if (samples == NULL) return 1;
  MakeRecording(samples, frames);
  int lowest, highest;
  Extremes(samples, frames, &lowest, &highest);
  printf("before: samples from %d to %d\n", lowest, highest);

  int last_shown = -25;
  quobrel_options options;
  quobrel_options_init(&options);
  options.on_progress = ShowProgress;
  options.context = &last_shown;
  quobrel_report report;
  quobrel_report_init(&report);
  quobrel_status status = quobrel_clean_pcm16(samples, frames, kChannels, &options, &report);

  printf("status: %s\n", quobrel_status_text(status));
  if (status == QUOBREL_DONE) {
    Extremes(samples, frames, &lowest, &highest);
    printf("after: samples from %d to %d\n", lowest, highest);
    printf("DC bias: left %" PRId32 ", right %" PRId32 "\n", report.bias_left, report.bias_right);
    printf("clipped: left %" PRIu64 ", right %" PRIu64 " of %" PRIu64 " frames\n", report.clipped_left,
           report.clipped_right, report.frames);
  }
  free(samples);
  return status == QUOBREL_DONE ? 0 : 1;
}
