// SPDX-License-Identifier: MIT
// The memory a call may still take, read just before a recording's audio
// is allocated, so that a recording whose audio would not fit is refused
// in words rather than ended by the system: the smaller of what the system
// has (MemAvailable plus SwapFree in /proc/meminfo) and what the process's
// control group still allows (memory.max less memory.current, cgroup v2,
// in /sys/fs/cgroup/ under the group /proc/self/cgroup names, and in each
// group above it; "max" is no limit). Where no figure can be read (a
// system without /proc) the memory is unknown and nothing is refused for
// it. The test seam: the environment variable
// QUOBREL_TEST_MEMORY_AVAILABLE, when it holds a number, is taken as the
// bytes available instead (read here only, on every call), so that tests
// can refuse a small recording.
#ifndef QUOBREL_API_MEMORY_BUDGET_H
#define QUOBREL_API_MEMORY_BUDGET_H

#include <cstdint>

// The test seam's variable.
constexpr char kTestMemoryVariable[] = "QUOBREL_TEST_MEMORY_AVAILABLE";

struct MemoryBudget {
  bool known = false;          // false: no figure could be read; nothing is refused
  std::uint64_t available = 0;  // bytes, when known
};

MemoryBudget ReadMemoryBudget();

// Whether need bytes fit in the budget (always, when it is unknown).
inline bool FitsInBudget(const MemoryBudget& budget, std::uint64_t need) {
  return !budget.known || need <= budget.available;
}

// What every run holds in memory besides its recording's own buffers (the
// threads' stacks, the libraries, the hash's block, the lines), as
// measured; each route's need counts it once.
constexpr std::uint64_t kRunOverheadBytes = std::uint64_t{32} << 20;

// What a recording's buffers may take once the run's overhead is set
// aside: UINT64_MAX when the budget is unknown.
inline std::uint64_t BudgetForAudio(const MemoryBudget& budget) {
  return !budget.known ? UINT64_MAX : budget.available > kRunOverheadBytes ? budget.available - kRunOverheadBytes : 0;
}

#endif  // QUOBREL_API_MEMORY_BUDGET_H
