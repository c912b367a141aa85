// SPDX-License-Identifier: MIT
// The worker pool: every part runs exactly once, whatever the number of
// threads and parts, pass after pass on one pool; a pass per thread runs
// each thread's index once on that thread; the thread budget is
// honoured; and where no thread can start the calling thread does it all.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/work_pool.h"

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

TEST(WorkPool, EveryPartRunsExactlyOnce) {
  for (unsigned threads : {1u, 2u, 3u, 64u}) {
    WorkPool pool(threads);
    EXPECT_GE(pool.Threads(), 1u);
    EXPECT_LE(pool.Threads(), threads);
    for (std::size_t parts : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{5000}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(parts) + " parts");
      std::vector<std::atomic<int>> runs(parts);
      auto work = [&](std::size_t part) { runs[part].fetch_add(1); };
      pool.ForEach(parts, work);
      for (std::size_t part = 0; part < parts; ++part) ASSERT_EQ(runs[part].load(), 1) << "part " << part;
    }
  }
}

// A pass per thread: each index from 0 to Threads() - 1 exactly once, each
// on a thread of its own, index 0 on the caller, pass after pass.
TEST(WorkPool, EachThreadIndexRunsExactlyOnce) {
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    WorkPool pool(threads);
    const unsigned count = pool.Threads();
    for (int pass = 0; pass < 50; ++pass) {
      SCOPED_TRACE(std::to_string(threads) + " threads, pass " + std::to_string(pass));
      std::vector<std::atomic<int>> runs(count + 1);
      std::vector<std::thread::id> ranOn(count);
      auto work = [&](std::size_t thread) {
        runs[thread < count ? thread : count].fetch_add(1);
        if (thread < count) ranOn[thread] = std::this_thread::get_id();
      };
      pool.OnEachThread(work);
      for (unsigned t = 0; t < count; ++t) ASSERT_EQ(runs[t].load(), 1) << "thread " << t;
      ASSERT_EQ(runs[count].load(), 0) << "an index past the last thread";
      EXPECT_EQ(ranOn[0], std::this_thread::get_id());
      for (unsigned a = 0; a < count; ++a) {
        for (unsigned b = a + 1; b < count; ++b) ASSERT_NE(ranOn[a], ranOn[b]) << a << " and " << b;
      }
    }
  }
}

TEST(WorkPool, StretchesCoverTheRangeOnce) {
  std::vector<std::atomic<int>> seen(100003);
  auto work = [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i < last; ++i) seen[static_cast<std::size_t>(i)].fetch_add(1);
  };
  RunStretches(3, 5, seen.size(), work);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), i < 5 ? 0 : 1) << i;
}

TEST(WorkPool, BudgetNeverExceedsTheParts) {
  EXPECT_EQ(ThreadsFor(8, 3), 3u);
  EXPECT_EQ(ThreadsFor(8, 0), 1u);
  EXPECT_EQ(ThreadsFor(2, 1000), 2u);
  EXPECT_EQ(ThreadsFor(0, 100000), ThreadsPerCore());
}

// A batch of -j files at once: together their threads never outnumber
// the cores (beyond one each when there are more files than cores).
TEST(WorkPool, BatchSharesTheCores) {
  const unsigned cores = ThreadsPerCore();
  for (unsigned runs = 1; runs <= 2 * cores + 1; ++runs) {
    SCOPED_TRACE(std::to_string(runs) + " runs at once");
    const unsigned share = ShareOfCores(runs);
    EXPECT_GE(share, 1u);
    if (runs <= cores) {
      EXPECT_LE(runs * share, cores);
    } else {
      EXPECT_EQ(share, 1u);
    }
  }
  EXPECT_EQ(ShareOfCores(1), cores);
}

// The sanitizers reserve vast address ranges of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUOBREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUOBREL_SANITIZED 1
#endif
#endif

#if defined(__linux__) && GTEST_HAS_DEATH_TEST && !defined(QUOBREL_SANITIZED) && !defined(QUOBREL_EMULATED)
// A child whose address space has no room for another thread's stack:
// the pool starts fewer workers than asked for (none, but for the stacks
// of threads that ran before, which the C library may keep for reuse) and
// every part still runs exactly once.
static void RunWithoutRoomForThreads() {
  long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(2);
  std::fclose(statm);
  const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1u << 20);
  const struct rlimit limit = {room, room};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
  constexpr unsigned kAsked = 64;
  WorkPool pool(kAsked);
  std::vector<std::atomic<int>> runs(1000);
  auto work = [&](std::size_t part) { runs[part].fetch_add(1); };
  pool.ForEach(runs.size(), work);
  bool once = true;
  for (const std::atomic<int>& run : runs) once = once && run.load() == 1;
  _exit(pool.Threads() < kAsked && once ? 0 : 1);
}

TEST(WorkPool, WithoutThreadsTheCallerDoesTheWork) {
  EXPECT_EXIT(RunWithoutRoomForThreads(), ::testing::ExitedWithCode(0), "");
}
#endif
