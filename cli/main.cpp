// SPDX-License-Identifier: MIT
// quobrel: the command-line tool around the clean-up engine.
//
//   quobrel [OPTION]... [--report FILE.svg] SOURCE [DESTINATION]
//   quobrel [OPTION]... SOURCE... FOLDER
//   quobrel [OPTION]... [-j N] --in-place FILE|FOLDER...
//   quobrel [OPTION]... [-j N] --output-dir DIR FILE|FOLDER...
//
// Without DESTINATION the recording is rewritten in place. Each file gives
// one line on the standard error; with -v the run's own lines go to the
// standard output as the engine prints them (a batch prints each file's
// lines as one block). Exit status: 0 when every destination was written (or
// its file was cleaned already), 1 when a run or the tool refused or failed,
// 2 on a usage error.
#include <csignal>
#include <cstdio>
#include <new>

#include "cli/tool.h"
#include "cli/tool_guard.h"
#include "cli/tool_paths.h"

static int RunTool(int argc, char** argv) {
  ToolOptions options;
  const int parsed = ParseArguments(argc, argv, options);
  if (parsed >= 0) return parsed;

  // Past a file-size limit, a write must fail and be reported, not kill the
  // tool halfway; likewise a closed output pipe (quobrel ... | head) ends
  // only the printing, while the files in hand are finished.
#if defined(SIGXFSZ)
  std::signal(SIGXFSZ, SIG_IGN);
#endif
#if defined(SIGPIPE)
  std::signal(SIGPIPE, SIG_IGN);
#endif
  CatchInterrupts();

  return options.Batch() ? RunBatch(options) : RunSingle(options);
}

#if defined(_WIN32)
int ToolMain(int argc, char** argv) {  // wmain's UTF-8 arguments
#else
int main(int argc, char** argv) {
#endif
  // Before anything is opened: a closed standard descriptor would otherwise
  // be taken by a file, and the tool's lines would land in it.
  OpenClosedStandardDescriptors();
  try {
    return RunTool(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("quobrel: not enough memory\n", stderr);
  } catch (...) {
    std::fputs("quobrel: failed\n", stderr);
  }
  return kExitFailed;
}
