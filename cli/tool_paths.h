// SPDX-License-Identifier: MIT
// How the tool's arguments become the run's paths. On POSIX systems a path
// is its bytes, opened and shown as given. On Windows the tool takes its
// arguments as UTF-16 (wmain in cli/tool_windows.cpp hands them on as
// UTF-8); a path is opened by its wide form (the library shows it in the
// ANSI code page, as its export does). Only the library's public interface
// takes them, so the tool names the form itself.
#ifndef QUOBREL_CLI_TOOL_PATHS_H
#define QUOBREL_CLI_TOOL_PATHS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32)
typedef std::wstring NativePath;
NativePath ToolNativePath(const std::string& argument);

// The tool itself, with UTF-8 arguments; wmain calls it.
int ToolMain(int argc, char** argv);
#else
typedef std::string NativePath;

inline NativePath ToolNativePath(const std::string& argument) { return argument; }
#endif

#endif  // QUOBREL_CLI_TOOL_PATHS_H
