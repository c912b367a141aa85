// SPDX-License-Identifier: MIT
// The page module's one entry: cleans a file of the module's in-memory file
// system in place as the quobrel tool does for `quobrel --report PICTURE
// -v NAME`, through the tool's own run of one file and so through
// libquobrel-clean's quobrel_clean_file (WAV mode, mark on). The run's
// lines go to the standard output and the tool's messages (the file's one
// line, a refusal) to the standard error, which the worker receives line by line;
// the progress goes to the module's quobrelProgress; the picture is written
// to PICTURE. Returns 0 written, 1 already cleaned (nothing written),
// 2 refused, 3 failed.
#include <emscripten/emscripten.h>

#include "cli/tool.h"

EM_JS(void, PostProgress, (double done), { Module["quobrelProgress"](done); });

static void TellProgress(void*, double done) { PostProgress(done); }

static int WebVerdict(FileVerdict verdict) {
  switch (verdict) {
    case kFileProcessed: return 0;
    case kFileSkipped: return 1;
    case kFileRefused: return 2;
    case kFileFailed:
    case kFileVerdicts: break;
  }
  return 3;
}

extern "C" EMSCRIPTEN_KEEPALIVE int quobrel_web_clean(const char* name, const char* picture) {
  FileJob job;
  job.source = name;
  job.destination = name;
  job.run.reportPath = picture;
  job.run.verbosity = kVerbose;  // the run's lines for the page's fold-out
  job.progress = TellProgress;
  return WebVerdict(RunFile(job).verdict);
}
