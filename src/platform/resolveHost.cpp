#include "platform/resolveHost.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/resolverSystem.h"

namespace zonetrial::platform {

struct resolveTask {
  std::string host;
  std::uint16_t port = 0;
  std::shared_ptr<const resolveFunction> resolve;
  // Guarded by the pool's mutex.
  bool finished = false;
  resolveResult result;
};

namespace {

// A lookup is the same as one under way when the name, port and resolver are; a test's
// resolver is told apart by its address, which the task keeps alive while it is under way.
using taskKey = std::tuple<const resolveFunction*, std::string, std::uint16_t>;

taskKey keyOf(const resolveTask& task) {
  return {task.resolve.get(), task.host, task.port};
}

struct resolverPool {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::shared_ptr<resolveTask>> queued;
  std::map<taskKey, std::shared_ptr<resolveTask>> underWay;
  int threads = 0;
  std::size_t idle = 0;  // threads free for work (made, at their wait, or on their way back)
  bool signalMade = false;
  // Lookups asked for since the caller last waited; they join `queued` when it waits.
  std::vector<std::shared_ptr<resolveTask>> held;
  // A thread readyResolver asked to watch for work has not taken that up yet.
  bool watcherWanted = false;
  // The CPU the caller ran on when it readied a thread, which the watcher keeps off.
  int callerProcessor = -1;
  // readyResolver's calls so far: a watcher that was about to give up keeps watching for the
  // new lookup instead.
  std::uint64_t readied = 0;
  // Threads watching `pending` for work instead of sleeping; a lookup handed to one wakes no
  // thread. It goes up and down under the lock, so a watcher that gives up has seen the queue.
  int watchers = 0;

  // Read without the lock, by threads that must not sleep to learn them.
  std::atomic<int> watchersSeen{0};           // `watchers`, for readyResolver's wait
  std::atomic<std::uint64_t> readiedSeen{0};  // `readied`, for the watchers
  std::atomic<std::size_t> pending{0};        // `queued.size()`, for the watchers
  std::atomic<bool> armed{false};             // between readyResolver and standDown
  std::atomic<std::uint64_t> finished{0};     // lookups ended so far
  std::atomic<bool> callerSleeps{false};      // the caller's wait sleeps on the completion signal
  // The count of ended lookups at the caller's last wait; the caller's own.
  std::uint64_t finishedSeen = 0;
  // No lookup the caller waits on was handed to a thread that had to be woken; the caller's
  // own, set again by readyResolver.
  bool callerMaySpin = false;
};

// Never destroyed: a resolver thread may still be inside a system lookup when the process ends.
resolverPool& pool() {
  static resolverPool* const shared = new resolverPool;
  return *shared;
}

// How long a watcher looks for work with none coming, and the caller for a lookup's end,
// before each sleeps; how long readyResolver waits for a watcher. Well under a millisecond:
// what spins for nothing costs a CPU.
constexpr std::int64_t watchLimit = 500'000;
constexpr std::int64_t callerWatchLimit = 500'000;
constexpr std::int64_t readyLimit = 2'000'000;

// Spinning helps only where the thread waited for has a CPU of its own; on one CPU it would
// take the very time the other thread needs.
bool spinAllowed() {
  static const bool allowed = usableProcessors() >= 2;
  return allowed;
}

// Spins until `done` holds or `limit` nanoseconds have passed; says whether it held. Only a
// spin outside the timed window yields (so that a thread just woken on this CPU runs): inside
// it a yield hands the CPU to whatever else is runnable, a low-priority busy loop included,
// for its whole slice (milliseconds, measured), so those spins give the CPU up by sleeping at
// their bound instead. No pause instruction: in a virtual machine a loop of them makes the
// hypervisor take the CPU away (pause-loop exiting), and the write waited for is then seen
// microseconds late.
template <typename Done>
bool watchFor(Done done, std::int64_t limit, bool yields) {
  const std::int64_t until = monotonicNanos() + limit;
  for (unsigned round = 1;; ++round) {
    if (done()) return true;
    if (round % 64 != 0) continue;
    if (monotonicNanos() >= until) return false;
    if (yields) std::this_thread::yield();
  }
}

// Under the lock.
void setWatchers(resolverPool& shared, int change) {
  shared.watchers += change;
  shared.watchersSeen.store(shared.watchers, std::memory_order_release);
}

void resolverLoop() {
  resolverPool& shared = pool();
  std::unique_lock lock(shared.mutex);
  // Asked by readyResolver to watch for the lookup it was readied for.
  bool watching = false;
  for (;;) {
    if (shared.queued.empty() && !watching) {
      shared.work.wait(lock, [&] { return !shared.queued.empty() || shared.watcherWanted; });
      if (shared.queued.empty()) {
        shared.watcherWanted = false;
        watching = true;
      }
    }
    if (shared.queued.empty()) {
      // Awake already, so that a lookup handed over is taken without a wake-up; on a CPU other
      // than the caller's, so that neither spins where the other needs to run.
      // Moved before it counts as watching, so that readyResolver's wait covers the move.
      avoidProcessor(shared.callerProcessor);
      const std::uint64_t readied = shared.readied;
      setWatchers(shared, 1);
      lock.unlock();
      bool seen = watchFor(
          [&] {
            return shared.pending.load(std::memory_order_acquire) > 0 ||
                   !shared.armed.load(std::memory_order_relaxed) ||
                   shared.readiedSeen.load(std::memory_order_relaxed) != readied;
          },
          watchLimit, false);
      lock.lock();
      // Decided under the lock: a lookup handed over, or a readyResolver that counted on this
      // thread, meanwhile is seen here.
      setWatchers(shared, -1);
      if (shared.queued.empty()) {
        watching =
            shared.armed.load(std::memory_order_relaxed) && (seen || shared.readied != readied);
        if (!watching) allowAllProcessors();
        continue;
      }
    }
    --shared.idle;
    std::shared_ptr<resolveTask> task = std::move(shared.queued.front());
    shared.queued.pop_front();
    shared.pending.store(shared.queued.size(), std::memory_order_release);
    lock.unlock();

    resolveResult result;
    try {
      result = task->resolve ? (*task->resolve)(task->host, task->port)
                             : resolveHostNow(task->host, task->port);
    } catch (const std::exception& error) {
      result.error = error.what();  // out of memory, most likely; nothing ends the process
    }

    lock.lock();
    task->result = std::move(result);
    task->finished = true;
    shared.underWay.erase(keyOf(*task));
    // Free again as the lookup is seen to end: a set-up right after it, whose caller may run
    // before this thread is back at its wait, must find this thread, not a pool that is full.
    ++shared.idle;
    lock.unlock();
    // A caller that watches sees the count; one that sleeps needs the signal. Both sides write
    // their own flag before reading the other's, so one of them always sees the other.
    shared.finished.fetch_add(1);
    if (shared.callerSleeps.load()) signalCompletion();
    // A watcher watches for one set-up: spinning on through the server's round trip, for a
    // retry, took a CPU that the server and the program's wake-up needed (measured worse, idle
    // and loaded).
    watching = false;
    allowAllProcessors();
    lock.lock();
  }
}

// Makes the completion signal once; under the pool's lock.
std::string completionSignal(resolverPool& shared) {
  if (shared.signalMade) return {};
  std::string error = makeCompletionSignal();
  shared.signalMade = error.empty();
  return error;
}

// A thread for one more lookup than the pool holds now, made if none is free; under the lock.
std::string freeThread(resolverPool& shared, std::size_t lookups) {
  if (lookups <= shared.idle) return {};
  if (shared.threads >= maxResolverThreads) {
    return "all " + std::to_string(maxResolverThreads) +
           " resolver threads are held by lookups that have not ended";
  }
  std::string error = startResolverThread(resolverLoop);
  // Free from the moment it is made: a thread the scheduler has not run yet still takes the
  // next lookup queued, so it must not be counted as held by one.
  if (error.empty()) {
    ++shared.threads;
    ++shared.idle;
  }
  return error;
}

}  // namespace

void readyResolver() {
  if (!spinAllowed()) return;
  resolverPool& shared = pool();
  {
    std::lock_guard lock(shared.mutex);
    shared.armed.store(true, std::memory_order_relaxed);
    shared.readiedSeen.store(++shared.readied, std::memory_order_relaxed);
    shared.callerProcessor = currentProcessor();
    shared.callerMaySpin = true;
    if (shared.watchers > 0) return;
    if (!shared.watcherWanted) {
      if (!completionSignal(shared).empty()) return;
      if (!freeThread(shared, shared.queued.size() + shared.held.size() + 1).empty()) return;
      shared.watcherWanted = true;
    }
  }
  shared.work.notify_one();
  // The thread's wake-up is paid here, before the caller starts its clock.
  watchFor([&] { return shared.watchersSeen.load(std::memory_order_acquire) > 0; }, readyLimit,
           true);
}

void standDown() {
  pool().armed.store(false, std::memory_order_relaxed);
}

resolveStart startResolve(const std::string& host, std::uint16_t port,
                          const std::shared_ptr<const resolveFunction>& resolve) {
  resolverPool& shared = pool();
  std::lock_guard lock(shared.mutex);
  if (std::string error = completionSignal(shared); !error.empty()) return {nullptr, error};
  // A set-up that joins a lookup under way (the second of every lookup) makes nothing new.
  taskKey key{resolve.get(), host, port};
  if (auto found = shared.underWay.find(key); found != shared.underWay.end()) {
    return {found->second, {}};
  }
  // A waiting thread takes the lookup; only when none is left for it is one made.
  std::string error = freeThread(shared, shared.queued.size() + shared.held.size() + 1);
  if (!error.empty()) return {nullptr, error};
  auto task = std::make_shared<resolveTask>();
  task->host = host;
  task->port = port;
  task->resolve = resolve;
  shared.held.push_back(task);
  shared.underWay.emplace(std::move(key), task);
  // Handed over when the caller waits: a quick lookup could otherwise end before the lookup's
  // other set-up joins it, and that one would ask the system again.
  return {task, {}};
}

namespace {

// Queues the lookups held since the last wait. A watcher takes one without being woken; for
// the others a sleeping thread is woken, outside the lock, so that it takes the lookup at once
// instead of waiting for the lock. Says whether a thread was woken.
bool handOver() {
  resolverPool& shared = pool();
  std::size_t wake = 0;
  {
    std::lock_guard lock(shared.mutex);
    const std::size_t count = shared.held.size();
    for (auto& task : shared.held) shared.queued.push_back(std::move(task));
    shared.held.clear();
    shared.pending.store(shared.queued.size(), std::memory_order_release);
    const auto watching = static_cast<std::size_t>(shared.watchers);
    wake = count > watching ? count - watching : 0;
  }
  const bool woke = wake > 0;
  for (; wake > 0; --wake) shared.work.notify_one();
  return woke;
}

}  // namespace

std::optional<resolveResult> resolvedResult(const resolveTask& task) {
  std::lock_guard lock(pool().mutex);
  if (!task.finished) return std::nullopt;
  return task.result;
}

std::string waitReadyOrResolved(std::span<waitItem> items, std::int64_t timeoutNanos) {
  resolverPool& shared = pool();
  // A thread woken for a lookup may have been put on this very CPU, where a spin would keep it
  // from running: the caller spins only while every lookup handed over went to a watcher.
  if (handOver()) shared.callerMaySpin = false;
  std::string error;
  if (items.size() > maxResolveWaitSockets) {
    error = tooManyWaitSockets();
  } else {
    std::lock_guard lock(shared.mutex);
    error = completionSignal(shared);
  }
  for (waitItem& item : items) item.ready = false;
  if (!error.empty()) return error;

  // A lookup that ended since the last wait is seen at once. The count is read after the
  // wait, before the caller looks at its tasks, so no ending is missed.
  auto ended = [&] { return shared.finished.load() != shared.finishedSeen; };
  bool seen = false;
  if (spinAllowed() && shared.callerMaySpin && timeoutNanos > 0) {
    // The system lookup of a name takes tens of microseconds: watched for, its end costs no
    // wake-up inside the caller's timed window. A socket that became ready meanwhile is seen
    // by the next wait; the lookup cannot end before the set-up under way anyway.
    const std::int64_t start = monotonicNanos();
    seen = watchFor(ended, std::min(timeoutNanos, callerWatchLimit), false);
    timeoutNanos -= monotonicNanos() - start;
  } else {
    seen = ended();
  }
  if (!seen) {
    shared.callerSleeps.store(true);
    seen = ended();
    if (!seen) error = waitReadyOrSignalled(items, std::max<std::int64_t>(timeoutNanos, 0));
    shared.callerSleeps.store(false);
  }
  // Sockets that are ready as the lookup ends are said so too (a look without waiting; a
  // lookup's first set-up has none).
  if (seen && !items.empty()) error = waitReadyOrSignalled(items, 0);
  shared.finishedSeen = shared.finished.load();
  return error;
}

}  // namespace zonetrial::platform
