// SPDX-License-Identifier: MIT
// The worker pool: threads started by the pool and joined by it, one shared
// record of the pass under way, parts handed out by an atomic counter.
//
// On POSIX systems the threads are made with pthread_create, whose failure
// is a return code; elsewhere std::thread, whose failure is caught. Either
// way a thread that does not start only makes the pool smaller. "One per
// core" counts the cores this process may run on (its affinity mask), so a
// run under taskset uses what it was given.
#include "engine/work_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#define QUOBREL_POSIX_THREADS 1
#include <pthread.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

// Far more threads than any machine here has cores: a cap for requests.
static constexpr unsigned kMostThreads = 256;

unsigned ThreadsPerCore() {
#if defined(__linux__)
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
    const int count = CPU_COUNT(&cores);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

unsigned ThreadsFor(unsigned budget, std::uint64_t parts) {
  unsigned threads = budget == 0 ? ThreadsPerCore() : budget;
  if (threads > kMostThreads) threads = kMostThreads;
  if (parts < threads) threads = parts == 0 ? 1 : static_cast<unsigned>(parts);
  return threads;
}

struct WorkPool::Shared {
  std::mutex lock;
  std::condition_variable workReady;
  std::condition_variable workDone;
  std::uint64_t generation = 0;  // counts the passes handed out
  bool stopping = false;
  unsigned workers = 0;
  unsigned finished = 0;  // workers done with the current pass

  WorkPool::PartFunction work = nullptr;
  void* context = nullptr;
  std::size_t parts = 0;
  std::atomic<std::size_t> nextPart{0};

#if defined(QUOBREL_POSIX_THREADS)
  pthread_t threads[kMostThreads];
#else
  std::thread threads[kMostThreads];
#endif
};

static void TakeParts(WorkPool::Shared& shared) {
  for (;;) {
    const std::size_t part = shared.nextPart.fetch_add(1, std::memory_order_relaxed);
    if (part >= shared.parts) return;
    shared.work(shared.context, part);
  }
}

static void WorkerLoop(WorkPool::Shared& shared) {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(shared.lock);
      shared.workReady.wait(guard, [&] { return shared.stopping || shared.generation != seen; });
      if (shared.stopping) return;
      seen = shared.generation;
    }
    TakeParts(shared);
    std::lock_guard<std::mutex> guard(shared.lock);
    if (++shared.finished == shared.workers) shared.workDone.notify_one();
  }
}

#if defined(QUOBREL_POSIX_THREADS)
static void* WorkerEntry(void* shared) {
  WorkerLoop(*static_cast<WorkPool::Shared*>(shared));
  return nullptr;
}

static bool StartWorker(WorkPool::Shared& shared, unsigned index) {
  return pthread_create(&shared.threads[index], nullptr, WorkerEntry, &shared) == 0;
}

static void JoinWorker(WorkPool::Shared& shared, unsigned index) { pthread_join(shared.threads[index], nullptr); }
#else
static bool StartWorker(WorkPool::Shared& shared, unsigned index) {
  try {
    shared.threads[index] = std::thread(WorkerLoop, std::ref(shared));
    return true;
  } catch (...) {
    return false;
  }
}

static void JoinWorker(WorkPool::Shared& shared, unsigned index) { shared.threads[index].join(); }
#endif

WorkPool::WorkPool(unsigned threads) : shared_(nullptr) {
  if (threads <= 1) return;
  shared_ = new (std::nothrow) Shared;
  if (shared_ == nullptr) return;
  const unsigned wanted = (threads < kMostThreads ? threads : kMostThreads) - 1;
  // No worker can see a pass before the first Run, so the count may grow
  // while they start.
  while (shared_->workers < wanted && StartWorker(*shared_, shared_->workers)) ++shared_->workers;
}

WorkPool::~WorkPool() {
  if (shared_ == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->stopping = true;
  }
  shared_->workReady.notify_all();
  for (unsigned i = 0; i < shared_->workers; ++i) JoinWorker(*shared_, i);
  delete shared_;
}

unsigned WorkPool::Threads() const { return shared_ == nullptr ? 1 : shared_->workers + 1; }

void WorkPool::Run(std::size_t parts, PartFunction work, void* context) {
  if (shared_ == nullptr || shared_->workers == 0 || parts <= 1) {
    for (std::size_t part = 0; part < parts; ++part) work(context, part);
    return;
  }
  Shared& shared = *shared_;
  {
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.work = work;
    shared.context = context;
    shared.parts = parts;
    shared.nextPart.store(0, std::memory_order_relaxed);
    shared.finished = 0;
    ++shared.generation;
  }
  shared.workReady.notify_all();
  TakeParts(shared);
  std::unique_lock<std::mutex> guard(shared.lock);
  shared.workDone.wait(guard, [&] { return shared.finished == shared.workers; });
}
