// SPDX-License-Identifier: MIT
// The page module's one entry: cleans a file of the module's in-memory file
// system in place as the quobrel tool does for `quobrel --report PICTURE
// NAME`, through the tool's own run of one file. The run's lines go to the
// standard output and the tool's messages (the clip report, a refusal) to
// the standard error, which the worker receives line by line; the picture
// is written to PICTURE. Returns the tool's verdict: 0 written, 1 refused,
// 2 failed.
#include <emscripten/emscripten.h>

#include "cli/tool.h"

extern "C" EMSCRIPTEN_KEEPALIVE int quobrel_web_clean(const char* name, const char* picture) {
  FileJob job;
  job.source = name;
  job.destination = name;
  job.reportPath = picture;
  return static_cast<int>(RunFile(job).verdict);
}
