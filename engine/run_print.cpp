// SPDX-License-Identifier: MIT
#include "engine/run_print.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

static void PrintBytes(const RunPrinter& printer, const char* text, std::size_t length) {
  if (printer.print != nullptr) {
    printer.print(printer.context, text, length);
    return;
  }
  // A console that refuses output cannot be reported anywhere else; the run
  // goes on, as its outcome does not depend on its lines.
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

void PrintText(const RunPrinter& printer, const char* text) {
  PrintBytes(printer, text, std::strlen(text));
}

void PrintFormatted(const RunPrinter& printer, const char* format, ...) {
  char small[256];
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  const int needed = std::vsnprintf(small, sizeof small, format, arguments);
  va_end(arguments);
  if (needed < 0) {
    va_end(again);
    return;
  }
  const std::size_t length = static_cast<std::size_t>(needed);
  if (length < sizeof small) {
    va_end(again);
    PrintBytes(printer, small, length);
    return;
  }
  // Paths make lines of any length.
  std::vector<char> large(length + 1);
  std::vsnprintf(large.data(), large.size(), format, again);
  va_end(again);
  PrintBytes(printer, large.data(), length);
}
