// SPDX-License-Identifier: MIT
// Runs the quobrel tool as a user runs it, in a child process: its exit
// status, its standard output and error (or its standard error on a terminal
// of its own), optionally under a wrapper command (strace, setpriv), with
// extra environment variables, and with limits set in the child just before
// the tool starts. In a cross build the tool runs through its emulator. A run that does not end in time is
// killed with its whole process group and reported as such.
#ifndef QUOBREL_TESTS_TOOL_RUNNER_H
#define QUOBREL_TESTS_TOOL_RUNNER_H

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

struct ToolLaunch {
  std::vector<std::string> arguments;    // after the tool's own path
  std::vector<std::string> wrapper;      // the tool runs as the last argument of this command
  std::vector<std::string> environment;  // NAME=value, added to the tool's environment
  std::function<void()> inChild;         // runs in the child before the exec
  bool errorOnTerminal = false;          // the tool's standard error is a terminal of its own
  int outputTo = -1;                     // when set, the tool's standard output goes here (not kept)
  int errorTo = -1;                      // likewise its standard error
};

struct ToolResult {
  int status = -1;       // the exit status, or -1 when the tool did not exit
  int signal = 0;        // the signal that ended it, if one did
  bool timedOut = false;
  std::string out, err;
};

// A tool started and not yet waited for. The child leads its own process
// group, so a wrapper and the tool are ended together.
struct RunningTool {
  pid_t pid = -1;
  int out = -1, err = -1;
  int terminal = -1;  // the terminal's other side, when the standard error is one
};

RunningTool StartTool(const ToolLaunch& launch);

// What the tool has printed on its standard output so far.
std::string OutputSoFar(const RunningTool& tool);

// Whether the tool has ended (it is not waited for yet).
bool HasEnded(const RunningTool& tool);

// Sends signal to the tool's whole process group.
void SignalTool(const RunningTool& tool, int signal);

ToolResult FinishTool(RunningTool& tool, int timeoutSeconds = 120);

ToolResult RunToolAs(const ToolLaunch& launch);
ToolResult RunTool(const std::vector<std::string>& arguments, bool errorOnTerminal = false);

bool EndsWith(const std::string& text, const std::string& end);

#endif  // QUOBREL_TESTS_TOOL_RUNNER_H
