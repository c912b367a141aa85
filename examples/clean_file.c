/* SPDX-License-Identifier: MIT */
/* A host program in C for libquobrel-clean: cleans one recording, shows the
   run's lines as they come, then the status and the report.

     clean_file SOURCE [DESTINATION]

   Without DESTINATION the recording is rewritten in place (only once the
   whole result is safely written). Paths are UTF-8, as a Linux command line
   gives them; a Windows host would call quobrel_clean_file_w with its wide
   paths. Exit status: 0 when the file was cleaned or already was, else 1. */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <quobrel/clean.h>

static void ShowLine(void* context, const char* text, size_t length) {
  fwrite(text, 1, length, (FILE*)context);
}

static void ShowReport(const quobrel_report* report) {
  printf("channels %u, frames %" PRIu64 ", sample rate %" PRIu32 " Hz\n", report->channels, report->frames,
         report->sample_rate);
  printf("survey: left amplitude %" PRId32 ", DC bias %" PRId32 "; right amplitude %" PRId32 ", DC bias %" PRId32 "\n",
         report->amplitude_left, report->bias_left, report->amplitude_right, report->bias_right);
  printf("peaks: left %" PRId32 ", right %" PRId32 "\n", report->peak_left, report->peak_right);
  printf("levels: left %" PRId32 " / %" PRId32 ", right %" PRId32 " / %" PRId32 "\n", report->upper_left,
         report->lower_left, report->upper_right, report->lower_right);
  printf("clipped: left %" PRIu64 ", right %" PRIu64 "\n", report->clipped_left, report->clipped_right);
  printf("final gains: left %.4f, right %.4f\n", report->gain_left, report->gain_right);
  printf("marked: %s\n", report->marked ? "yes" : "no");
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s SOURCE [DESTINATION]\n", argv[0]);
    return 2;
  }
  quobrel_options options;
  quobrel_options_init(&options); /* WAV-aware, marked, no callbacks */
  options.on_line = ShowLine;
  options.context = stdout;
  quobrel_report report;
  quobrel_report_init(&report);

  quobrel_status status = quobrel_clean_file(argv[1], argc == 3 ? argv[2] : argv[1], &options, &report);

  printf("status: %s\n", quobrel_status_text(status));
  if (status == QUOBREL_DONE) ShowReport(&report);
  if (report.refusal[0] != '\0') printf("refused: %s\n", report.refusal);
  if (report.system_error != 0) printf("system error: %s\n", strerror(report.system_error));
  return status == QUOBREL_DONE || status == QUOBREL_ALREADY_CLEANED ? 0 : 1;
}
