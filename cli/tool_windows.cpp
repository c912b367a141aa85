// SPDX-License-Identifier: MIT
// The tool's Windows entry and paths. wmain receives the command line as
// UTF-16, so no argument is squeezed through the ANSI code page; it passes
// the arguments on to the tool as UTF-8, and the paths turn back into their
// wide form here for opening. The standard output is
// switched to binary, so the run's lines end in "\n" alone, byte for byte as
// on every other system, also when they go to a file or a pipe.
#include <fcntl.h>
#include <io.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "cli/tool_paths.h"

static std::string ToUtf8(const wchar_t* wide) {
  const int needed = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  std::string text(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], needed, nullptr, nullptr);
  text.resize(static_cast<std::size_t>(needed) - 1);
  return text;
}

NativePath ToolNativePath(const std::string& argument) {
  const int needed = MultiByteToWideChar(CP_UTF8, 0, argument.c_str(), -1, nullptr, 0);
  if (needed <= 0) return NativePath();
  NativePath wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, argument.c_str(), -1, &wide[0], needed);
  wide.resize(static_cast<std::size_t>(needed) - 1);
  return wide;
}

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(ToUtf8(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(&argument[0]);
  pointers.push_back(nullptr);
  return ToolMain(argc, pointers.data());
}
