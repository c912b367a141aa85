#include "tool_runner.h"

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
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

RunningTool StartTool(const ToolLaunch& launch) {
  RunningTool tool;
  tool.out = AnonymousFile();
  tool.err = AnonymousFile();
  std::vector<std::string> command = launch.wrapper;
  command.push_back(QUOBREL_TOOL_PATH);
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

ToolResult FinishTool(RunningTool& tool, int timeoutSeconds) {
  ToolResult result;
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
  result.err = ReadAll(tool.err);
  close(tool.out);
  close(tool.err);
  tool = RunningTool();
  return result;
}

ToolResult RunToolAs(const ToolLaunch& launch) {
  RunningTool tool = StartTool(launch);
  return FinishTool(tool);
}

ToolResult RunTool(const std::vector<std::string>& arguments) {
  ToolLaunch launch;
  launch.arguments = arguments;
  return RunToolAs(launch);
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
