/* SPDX-License-Identifier: MIT */
/*
 * Quobrel: voice recording clean-up.
 *
 * DedeZizod reads a 16-bit stereo PCM WAV recording whole, removes DC bias,
 * normalizes each channel, applies a strong high-frequency emphasis, searches
 * the levels that only about 2 % of the samples exceed, normalizes to them and
 * writes the result to the destination (which may name the source itself).
 * The first 256 bytes of the file (the header and a few frames) pass through
 * unchanged. Progress, measurements and failures are printed on the standard
 * output; the function returns 999 whatever happened.
 *
 * Paths are NUL-terminated wide strings: Unicode code points on POSIX
 * systems, UTF-16 on Windows. A null path counts as an empty one. Calls may run in parallel
 * on different files; each call keeps its own state.
 *
 * This header works from C and C++.
 */
#ifndef QUOBREL_DEDE_ZIZOD_H
#define QUOBREL_DEDE_ZIZOD_H

#include <wchar.h>

/* On Windows the module definition file exports the name undecorated and
   callers link through the import library, so no attribute is needed. */
#if defined(_WIN32)
#  define QUOBREL_EXPORT
#else
#  define QUOBREL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Cleans up the recording at source and writes it to destination. Always 999. */
QUOBREL_EXPORT int DedeZizod(const wchar_t* source, const wchar_t* destination);

#ifdef __cplusplus
}
#endif

#endif /* QUOBREL_DEDE_ZIZOD_H */
