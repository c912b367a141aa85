// SPDX-License-Identifier: MIT
#include "tool_runner.h"

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include <algorithm>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef QUOBREL_TOOL_PATH
#error "QUOBREL_TOOL_PATH must name the tool"
#endif

static std::string ReadAll(int fd) {
  std::string text;
  char block[4096];
  ssize_t got;
  lseek(fd, 0, SEEK_SET);
  while ((got = read(fd, block, sizeof block)) > 0) text.append(block, static_cast<std::size_t>(got));
  return text;
}

// A file that is already unlinked: it goes away with its descriptor.
static int AnonymousFile() {
  char name[] = "/tmp/quobrel-tool-output-XXXXXX";
  const int fd = mkstemp(name);
  if (fd >= 0) unlink(name);
  return fd;
}

// The tool's command: in a cross build its emulator comes first (the words
// of QUOBREL_TOOL_EMULATOR, separated by '|'). QUOBREL_TOOL in the
// environment names another tool to run instead of the build's own (the
// package check runs the layout tests against the installed one).
static std::vector<std::string> ToolCommand() {
  std::vector<std::string> command;
#ifdef QUOBREL_TOOL_EMULATOR
  const std::string emulator = QUOBREL_TOOL_EMULATOR;
  for (std::size_t start = 0; start <= emulator.size();) {
    const std::size_t end = std::min(emulator.find('|', start), emulator.size());
    command.push_back(emulator.substr(start, end - start));
    start = end + 1;
  }
#endif
  const char* other = std::getenv("QUOBREL_TOOL");
  command.push_back(other != nullptr && other[0] != '\0' ? other : QUOBREL_TOOL_PATH);
  return command;
}

RunningTool StartTool(const ToolLaunch& launch) {
  RunningTool tool;
  tool.out = launch.outputTo >= 0 ? dup(launch.outputTo) : AnonymousFile();
  if (launch.errorTo >= 0) {
    tool.err = dup(launch.errorTo);
  } else if (launch.errorOnTerminal) {
    if (openpty(&tool.terminal, &tool.err, nullptr, nullptr, nullptr) != 0) tool.terminal = tool.err = -1;
  } else {
    tool.err = AnonymousFile();
  }
  std::vector<std::string> command = launch.wrapper;
  const std::vector<std::string> tool_command = ToolCommand();
  command.insert(command.end(), tool_command.begin(), tool_command.end());
  command.insert(command.end(), launch.arguments.begin(), launch.arguments.end());
  tool.pid = fork();
  if (tool.pid == 0) {
    setpgid(0, 0);
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, 0);
    dup2(tool.out, 1);
    dup2(tool.err, 2);
    for (const std::string& variable : launch.environment) putenv(const_cast<char*>(variable.c_str()));
    if (launch.inChild) launch.inChild();
    std::vector<char*> argv;
    for (std::string& argument : command) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (tool.pid > 0) setpgid(tool.pid, tool.pid);  // either side may get there first
  if (tool.terminal >= 0) {
    close(tool.err);  // the terminal reports its end once the tool has closed it too
    tool.err = -1;
  }
  return tool;
}

std::string OutputSoFar(const RunningTool& tool) { return ReadAll(tool.out); }

bool HasEnded(const RunningTool& tool) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  return waitid(P_PID, static_cast<id_t>(tool.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

void SignalTool(const RunningTool& tool, int signal) {
  if (tool.pid > 0) kill(-tool.pid, signal);
}

// Everything the tool writes on its terminal, until it closes it.
static std::string DrainTerminal(int terminal) {
  std::string text;
  char block[4096];
  ssize_t got;
  while ((got = read(terminal, block, sizeof block)) > 0) text.append(block, static_cast<std::size_t>(got));
  return text;  // ends with EIO once the tool's side is closed
}

ToolResult FinishTool(RunningTool& tool, int timeoutSeconds) {
  ToolResult result;
  if (tool.terminal >= 0) {
    result.err = DrainTerminal(tool.terminal);
    close(tool.terminal);
  }
  int status = 0;
  const std::time_t deadline = std::time(nullptr) + timeoutSeconds;
  const timespec pause = {0, 10 * 1000 * 1000};
  pid_t done;
  while ((done = waitpid(tool.pid, &status, WNOHANG)) == 0 && std::time(nullptr) < deadline) nanosleep(&pause, nullptr);
  if (done == 0) {
    result.timedOut = true;
    SignalTool(tool, SIGKILL);
    waitpid(tool.pid, &status, 0);
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  SignalTool(tool, SIGKILL);  // anything the tool left running in its group
  result.out = ReadAll(tool.out);
  close(tool.out);
  if (tool.err >= 0) {
    result.err = ReadAll(tool.err);
    close(tool.err);
  }
  tool = RunningTool();
  return result;
}

ToolResult RunToolAs(const ToolLaunch& launch) {
  RunningTool tool = StartTool(launch);
  return FinishTool(tool);
}

ToolResult RunTool(const std::vector<std::string>& arguments, bool errorOnTerminal) {
  ToolLaunch launch;
  launch.arguments = arguments;
  launch.errorOnTerminal = errorOnTerminal;
  return RunToolAs(launch);
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
