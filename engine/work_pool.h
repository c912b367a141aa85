// SPDX-License-Identifier: MIT
// A pool of worker threads for one stage's data-parallel passes. The pool
// lives inside one call: its threads start when it is made and are joined
// when it goes, so none is ever left running, and they inherit the caller's
// signal mask, which nothing here changes. Where a thread cannot start, the
// pool simply has fewer; with none at all, every part runs on the calling
// thread. Nothing here throws.
//
// A pass is cut into parts that share nothing but what the caller gives
// them; the parts are handed out one at a time to whichever thread is free,
// so a busy core delays only the part it holds.
#ifndef QUOBREL_ENGINE_WORK_POOL_H
#define QUOBREL_ENGINE_WORK_POOL_H

#include <cstddef>
#include <cstdint>

// The threads a run may use when its caller asks for 0: one per core.
unsigned ThreadsPerCore();

// The thread budget of each of `runs` runs going on at once (a batch of
// files): the cores shared out, at least one each, so that the runs'
// threads together never outnumber the cores.
unsigned ShareOfCores(unsigned runs);

// The threads to use for a pass of `parts` parts under a budget of
// `budget` threads (0: one per core): never more than there are parts.
unsigned ThreadsFor(unsigned budget, std::uint64_t parts);

class WorkPool {
 public:
  typedef void (*PartFunction)(void* context, std::size_t part);

  // Starts up to threads - 1 workers; the calling thread is the last one.
  explicit WorkPool(unsigned threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // The threads that take parts: the workers that started, and the caller.
  unsigned Threads() const;

  // Calls work(context, part) for every part from 0 to parts - 1 and
  // returns when all are done.
  void Run(std::size_t parts, PartFunction work, void* context);

  // Calls work(context, t) once on each thread t, from 0 (the caller) to
  // Threads() - 1: for passes whose parts should stay where their data is.
  void RunPerThread(PartFunction work, void* context);

  // The same two with any callable taking the part or the thread.
  template <typename Work>
  void ForEach(std::size_t parts, Work& work) {
    Run(parts, &CallWork<Work>, &work);
  }
  template <typename Work>
  void OnEachThread(Work& work) {
    RunPerThread(&CallWork<Work>, &work);
  }

  struct Shared;

 private:
  template <typename Work>
  static void CallWork(void* context, std::size_t part) {
    (*static_cast<Work*>(context))(part);
  }
  void Hand(std::size_t parts, PartFunction work, void* context, bool partPerThread);

  Shared* shared_;
};

// Cuts frames from `from` to `to` into stretches of stretchFrames (the last
// may be shorter) and calls work(first, last) for each, on the pool.
template <typename Work>
void ForEachStretch(WorkPool& pool, std::uint64_t from, std::uint64_t to, std::uint64_t stretchFrames, Work& work) {
  if (to <= from) return;
  const std::uint64_t stretches = (to - from + stretchFrames - 1) / stretchFrames;
  auto part = [&](std::size_t index) {
    const std::uint64_t first = from + index * stretchFrames;
    const std::uint64_t last = to - first > stretchFrames ? first + stretchFrames : to;
    work(first, last);
  };
  pool.ForEach(static_cast<std::size_t>(stretches), part);
}

// A plain pass's part: 64 KiB of frames, small enough to spread a short
// image over the threads, large enough that handing it out costs nothing.
constexpr std::uint64_t kStretchFrames = 16384;

// ForEachStretch over stretches of kStretchFrames on a pool of its own,
// under a budget of `budget` threads (0: one per core).
template <typename Work>
void RunStretches(unsigned budget, std::uint64_t from, std::uint64_t to, Work& work) {
  const std::uint64_t stretches = to > from ? (to - from + kStretchFrames - 1) / kStretchFrames : 0;
  WorkPool pool(ThreadsFor(budget, stretches));
  ForEachStretch(pool, from, to, kStretchFrames, work);
}

#endif  // QUOBREL_ENGINE_WORK_POOL_H
