// SPDX-License-Identifier: MIT
// What a harness does when a property fails: says which, and aborts, so
// that libFuzzer keeps the input that broke it.
#ifndef QUOBREL_FUZZ_FUZZ_CHECK_H
#define QUOBREL_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

inline void Require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

#endif  // QUOBREL_FUZZ_FUZZ_CHECK_H
