// SPDX-License-Identifier: MIT
// The library's only export. It converts the two wide paths, runs the
// clean-up and returns 999 whatever happened: the run's lines on the
// standard output are its only report. A null path is taken for an empty
// one (the could-not-open or could-not-overwrite line).
#include "engine/dede_zizod.h"

#include "engine/platform.h"
#include "engine/run.h"
#include "engine/run_print.h"

static constexpr int kDedeZizodResult = 999;

extern "C" int DedeZizod(const wchar_t* source, const wchar_t* destination) {
  try {
    RunRequest request;
    request.sourceName = ConvertToMultibyte(source);
#if defined(_WIN32)
    request.source = source != nullptr ? source : L"";  // opened by its wide form
#else
    request.source = request.sourceName;  // opened by the converted path
#endif
    request.destination = ConvertToNativePath(destination);
    RunCleanup(request);
  } catch (...) {
    // The paths could not even be converted: no memory left for them.
    PrintText(RunPrinter(), "Not enough available memory !\n");
  }
  return kDedeZizodResult;
}
