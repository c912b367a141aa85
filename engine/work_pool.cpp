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
// How long a waiting thread watches before it sleeps: some tens of
// microseconds, about what waking a sleeping thread costs.
static constexpr int kWatchRounds = 2000;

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

unsigned ShareOfCores(unsigned runs) {
  const unsigned cores = ThreadsPerCore();
  return runs == 0 || runs >= cores ? 1 : cores / runs;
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
  std::atomic<std::uint64_t> generation{0};  // counts the passes handed out
  std::atomic<bool> stopping{false};
  unsigned workers = 0;
  std::atomic<unsigned> finished{0};  // workers done with the current pass

  WorkPool::PartFunction work = nullptr;
  void* context = nullptr;
  std::size_t parts = 0;
  bool partPerThread = false;  // part i on thread i, rather than to whoever is free
  std::atomic<std::size_t> nextPart{0};

  // What each worker is told when it starts: the pool, and its number
  // (the caller is thread 0).
  struct Worker {
    Shared* shared;
    unsigned index;
  } worker[kMostThreads];

#if defined(QUOBREL_POSIX_THREADS)
  pthread_t threads[kMostThreads];
#else
  std::thread threads[kMostThreads];
#endif
};

static void TakeParts(WorkPool::Shared& shared, unsigned thread) {
  if (shared.partPerThread) {
    if (thread < shared.parts) shared.work(shared.context, thread);
    return;
  }
  for (;;) {
    const std::size_t part = shared.nextPart.fetch_add(1, std::memory_order_relaxed);
    if (part >= shared.parts) return;
    shared.work(shared.context, part);
  }
}

// Passes follow each other closely (a stage hands out many), so a thread
// that waits first watches for a while, then sleeps until it is woken.
static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <typename Ready>
static void AwaitReady(WorkPool::Shared& shared, std::condition_variable& change, Ready ready) {
  for (int watch = 0; watch < kWatchRounds; ++watch) {
    if (ready()) return;
    Relax();
  }
  std::unique_lock<std::mutex> guard(shared.lock);
  change.wait(guard, ready);
}

static void WorkerLoop(WorkPool::Shared& shared, unsigned thread) {
  std::uint64_t seen = 0;
  for (;;) {
    AwaitReady(shared, shared.workReady, [&] {
      return shared.stopping.load(std::memory_order_acquire) ||
             shared.generation.load(std::memory_order_acquire) != seen;
    });
    if (shared.stopping.load(std::memory_order_acquire)) return;
    seen = shared.generation.load(std::memory_order_acquire);
    TakeParts(shared, thread);
    std::lock_guard<std::mutex> guard(shared.lock);
    if (shared.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == shared.workers) shared.workDone.notify_one();
  }
}

#if defined(QUOBREL_POSIX_THREADS)
static void* WorkerEntry(void* worker) {
  const WorkPool::Shared::Worker& self = *static_cast<WorkPool::Shared::Worker*>(worker);
  WorkerLoop(*self.shared, self.index);
  return nullptr;
}

static bool StartWorker(WorkPool::Shared& shared, unsigned index) {
  shared.worker[index] = {&shared, index + 1};
  return pthread_create(&shared.threads[index], nullptr, WorkerEntry, &shared.worker[index]) == 0;
}

static void JoinWorker(WorkPool::Shared& shared, unsigned index) { pthread_join(shared.threads[index], nullptr); }
#else
static bool StartWorker(WorkPool::Shared& shared, unsigned index) {
  try {
    shared.threads[index] = std::thread(WorkerLoop, std::ref(shared), index + 1);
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
    shared_->stopping.store(true, std::memory_order_release);
  }
  shared_->workReady.notify_all();
  for (unsigned i = 0; i < shared_->workers; ++i) JoinWorker(*shared_, i);
  delete shared_;
}

unsigned WorkPool::Threads() const { return shared_ == nullptr ? 1 : shared_->workers + 1; }

void WorkPool::Run(std::size_t parts, PartFunction work, void* context) { Hand(parts, work, context, false); }

void WorkPool::RunPerThread(PartFunction work, void* context) { Hand(Threads(), work, context, true); }

void WorkPool::Hand(std::size_t parts, PartFunction work, void* context, bool partPerThread) {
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
    shared.partPerThread = partPerThread;
    shared.nextPart.store(0, std::memory_order_relaxed);
    shared.finished.store(0, std::memory_order_relaxed);
    shared.generation.fetch_add(1, std::memory_order_release);
  }
  shared.workReady.notify_all();
  TakeParts(shared, 0);
  AwaitReady(shared, shared.workDone,
             [&] { return shared.finished.load(std::memory_order_acquire) == shared.workers; });
}
