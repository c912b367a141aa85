// SPDX-License-Identifier: MIT
#include "tool_runner.h"

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include <algorithm>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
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

// QUOBREL_TOOL in the environment names another tool to run instead of the
// build's own (the package check runs the layout tests against the
// installed one).
static std::string ToolPath() {
  const char* other = std::getenv("QUOBREL_TOOL");
  return other != nullptr && other[0] != '\0' ? other : QUOBREL_TOOL_PATH;
}

// Copies a file whole, giving the copy mode; false at the first failure.
static bool CopyWhole(const std::string& from, const std::string& to, mode_t mode) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  bool ok = out >= 0;
  char block[1 << 16];
  ssize_t got = 0;
  while (ok && (got = read(in, block, sizeof block)) > 0) {
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t put = write(out, block + done, static_cast<std::size_t>(got - done));
      ok = put > 0;
      done += put > 0 ? put : 0;
    }
  }
  ok = ok && got == 0 && fchmod(out, mode) == 0;
  if (out >= 0) ok = close(out) == 0 && ok;
  close(in);
  return ok;
}

// A run as another user (under setpriv) may not pass the folders above the
// build (a private home or temporary folder), so it runs a copy of the tool
// and of the library it loads, in a folder anyone may read, the library
// found through LD_LIBRARY_PATH (searched before the tool's own run path).
// Made once per test process and removed when it exits; empty when it
// cannot be made (the run then uses the build's tool).
struct SharedToolCopy {
  std::string folder;
  std::string tool, library;
  SharedToolCopy() {
    char name[] = "/tmp/quobrel-tool-copy-XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    const std::string made = name;
    const std::string original = ToolPath();
    const std::string source = original.substr(0, original.rfind('/') + 1) + "libquobrel-clean.so.0";
    tool = made + "/quobrel";
    library = made + "/libquobrel-clean.so.0";
    bool ok = chmod(name, 0755) == 0 && CopyWhole(original, tool, 0755);
    if (ok && access(source.c_str(), F_OK) == 0) ok = CopyWhole(source, library, 0644);
    folder = made;
    if (!ok) Remove();
  }
  ~SharedToolCopy() { Remove(); }
  void Remove() {
    if (folder.empty()) return;
    unlink(tool.c_str());
    unlink(library.c_str());
    rmdir(folder.c_str());
    folder.clear();
  }
};

static bool RunsAsAnotherUser(const std::vector<std::string>& wrapper) {
  return !wrapper.empty() && wrapper[0] == "setpriv";
}

static const SharedToolCopy* CopyForAnotherUser() {
  static const SharedToolCopy shared;
  return shared.folder.empty() ? nullptr : &shared;
}

// The tool's command: in a cross build its emulator comes first (the words
// of QUOBREL_TOOL_EMULATOR, separated by '|'); a run as another user goes
// through env, which points the loader at the shared copy.
static std::vector<std::string> ToolCommand(bool asAnotherUser) {
  std::vector<std::string> command;
  const SharedToolCopy* copy = asAnotherUser ? CopyForAnotherUser() : nullptr;
  if (copy != nullptr) {
    command.push_back("env");
    command.push_back("LD_LIBRARY_PATH=" + copy->folder);
  }
#ifdef QUOBREL_TOOL_EMULATOR
  const std::string emulator = QUOBREL_TOOL_EMULATOR;
  for (std::size_t start = 0; start <= emulator.size();) {
    const std::size_t end = std::min(emulator.find('|', start), emulator.size());
    std::string word = emulator.substr(start, end - start);
    // A loader run directly (i686) takes its library path as an argument
    // and ignores LD_LIBRARY_PATH: the copy's folder goes first there.
    if (copy != nullptr && !command.empty() && command.back() == "--library-path") word = copy->folder + ":" + word;
    command.push_back(word);
    start = end + 1;
  }
#endif
  command.push_back(copy != nullptr ? copy->tool : ToolPath());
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
  const std::vector<std::string> tool_command = ToolCommand(RunsAsAnotherUser(launch.wrapper));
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
