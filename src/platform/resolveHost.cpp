#include "platform/resolveHost.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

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
};

// Never destroyed: a resolver thread may still be inside a system lookup when the process ends.
resolverPool& pool() {
  static resolverPool* const shared = new resolverPool;
  return *shared;
}

void resolverLoop() {
  resolverPool& shared = pool();
  std::unique_lock lock(shared.mutex);
  for (;;) {
    shared.work.wait(lock, [&] { return !shared.queued.empty(); });
    --shared.idle;
    std::shared_ptr<resolveTask> task = std::move(shared.queued.front());
    shared.queued.pop_front();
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
    // Woken outside the lock, so that the waiter does not wake only to wait for it.
    lock.unlock();
    signalCompletion();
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

// Queues the lookups held since the last wait and wakes a waiting thread for each; outside the
// lock, so that the thread woken takes it at once instead of waiting for it.
void handOver() {
  resolverPool& shared = pool();
  std::size_t count = 0;
  {
    std::lock_guard lock(shared.mutex);
    count = shared.held.size();
    for (auto& task : shared.held) shared.queued.push_back(std::move(task));
    shared.held.clear();
  }
  for (; count > 0; --count) shared.work.notify_one();
}

}  // namespace

std::optional<resolveResult> resolvedResult(const resolveTask& task) {
  std::lock_guard lock(pool().mutex);
  if (!task.finished) return std::nullopt;
  return task.result;
}

std::string waitReadyOrResolved(std::span<waitItem> items, std::int64_t timeoutNanos) {
  handOver();
  std::string error;
  if (items.size() > maxResolveWaitSockets) {
    error = tooManyWaitSockets();
  } else {
    std::lock_guard lock(pool().mutex);
    error = completionSignal(pool());
  }
  if (!error.empty()) {
    for (waitItem& item : items) item.ready = false;
    return error;
  }
  return waitReadyOrSignalled(items, timeoutNanos);
}

}  // namespace zonetrial::platform
