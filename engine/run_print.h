// SPDX-License-Identifier: MIT
// The one routine through which a run's lines leave the engine. By default
// they go to the standard output, flushed at once so that they keep their
// place among other output; a caller may capture them instead.
#ifndef QUOBREL_ENGINE_RUN_PRINT_H
#define QUOBREL_ENGINE_RUN_PRINT_H

#include "engine/run_state.h"

#if defined(__GNUC__)
#  define QUOBREL_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#  define QUOBREL_PRINTF_FORMAT(f, a)
#endif

// Prints text exactly as given.
void PrintText(const RunPrinter& printer, const char* text);

// Prints a formatted line; the result may be of any length.
void PrintFormatted(const RunPrinter& printer, const char* format, ...)
    QUOBREL_PRINTF_FORMAT(2, 3);

#endif  // QUOBREL_ENGINE_RUN_PRINT_H
