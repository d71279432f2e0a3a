#include "platform/resolveHost.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "platform/windows/common.h"
#else
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/asciiText.h"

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
  std::size_t idle = 0;  // threads free for work (at their wait or on their way back to it)
  bool signalMade = false;
  // Lookups asked for since the caller last waited; they join `queued` when it waits.
  std::vector<std::shared_ptr<resolveTask>> held;
};

// Never destroyed: a resolver thread may still be inside a system lookup when the process ends.
resolverPool& pool() {
  static resolverPool* const shared = new resolverPool;
  return *shared;
}

void resolverLoop();

#ifdef _WIN32

// An unnamed event: no other process can open it. Manual reset, so that a lookup ending while
// nobody waits still wakes the next wait.
HANDLE completion = nullptr;

std::string makeCompletionSignal() {
  completion = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return completion ? std::string() : systemErrorText(::GetLastError());
}

void signalCompletion() {
  ::SetEvent(completion);
}

void drainCompletion() {
  ::ResetEvent(completion);
}

DWORD WINAPI resolverThreadMain(void*) {
  resolverLoop();
  return 0;
}

std::string startResolverThread() {
  HANDLE thread = ::CreateThread(nullptr, resolverStackBytes, resolverThreadMain, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return systemErrorText(::GetLastError());
  ::CloseHandle(thread);
  return {};
}

#else

// An eventfd: no address to depend on and nobody else can write to it; a full counter means a
// wake-up is already pending.
int completion = -1;

std::string errorText(int error) {
  return lowerFirstLetter(std::system_category().message(error));
}

std::string makeCompletionSignal() {
  completion = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return completion >= 0 ? std::string() : errorText(errno);
}

void signalCompletion() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(completion, &one, sizeof one);
}

void drainCompletion() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t read = ::read(completion, &count, sizeof count);
}

void* resolverThreadMain(void*) {
  resolverLoop();
  return nullptr;
}

std::string startResolverThread() {
  pthread_attr_t attributes;
  int rc = ::pthread_attr_init(&attributes);
  if (rc != 0) return errorText(rc);
  ::pthread_attr_setstacksize(&attributes, resolverStackBytes);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  rc = ::pthread_create(&thread, &attributes, resolverThreadMain, nullptr);
  ::pthread_attr_destroy(&attributes);
  if (rc != 0) return errorText(rc);
  return {};
}

#endif

void resolverLoop() {
  resolverPool& shared = pool();
  std::unique_lock lock(shared.mutex);
  ++shared.idle;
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

}  // namespace

resolveStart startResolve(const std::string& host, std::uint16_t port,
                          const std::shared_ptr<const resolveFunction>& resolve) {
  resolverPool& shared = pool();
  std::lock_guard lock(shared.mutex);
  if (!shared.signalMade) {
    std::string error = makeCompletionSignal();
    if (!error.empty()) return {nullptr, error};
    shared.signalMade = true;
  }
  // A set-up that joins a lookup under way (the second of every lookup) makes nothing new.
  taskKey key{resolve.get(), host, port};
  if (auto found = shared.underWay.find(key); found != shared.underWay.end()) {
    return {found->second, {}};
  }
  // A waiting thread takes the lookup; only when none is left for it is one made.
  if (shared.queued.size() + shared.held.size() + 1 > shared.idle) {
    if (shared.threads >= maxResolverThreads) {
      return {nullptr, "all " + std::to_string(maxResolverThreads) +
                           " resolver threads are held by lookups that have not ended"};
    }
    std::string error = startResolverThread();
    if (!error.empty()) return {nullptr, error};
    ++shared.threads;
  }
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

#ifdef _WIN32

void waitReadyOrResolved(std::span<waitItem> items, std::int64_t timeoutNanos) {
  handOver();
  // WSAPoll waits on sockets only: for this wait each socket signals an event of its own,
  // waited on beside the completion event.
  std::int64_t millis = timeoutNanos <= 0 ? 0 : (timeoutNanos + 999'999) / 1'000'000;
  if (millis > 60'000) millis = 60'000;
  std::array<HANDLE, 9> handles;
  std::size_t n = 0;
  for (; n < std::min<std::size_t>(items.size(), 8); ++n) {
    WSAEVENT event = ::WSACreateEvent();
    if (event == WSA_INVALID_EVENT) break;
    ::WSAEventSelect(static_cast<SOCKET>(items[n].socket.handle), event,
                     items[n].wantWrite ? FD_WRITE : FD_READ);
    handles[n] = event;
  }
  handles[n] = completion;
  ::WaitForMultipleObjects(static_cast<DWORD>(n + 1), handles.data(), FALSE,
                           static_cast<DWORD>(millis));
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].ready = false;
    if (i >= n) continue;
    SOCKET socket = static_cast<SOCKET>(items[i].socket.handle);
    WSANETWORKEVENTS events{};
    ::WSAEnumNetworkEvents(socket, handles[i], &events);
    items[i].ready = events.lNetworkEvents != 0;
    // Untied from the event; the socket stays non-blocking, as it was.
    ::WSAEventSelect(socket, nullptr, 0);
    ::WSACloseEvent(handles[i]);
  }
  if (::WaitForSingleObject(completion, 0) == WAIT_OBJECT_0) drainCompletion();
}

#else

void waitReadyOrResolved(std::span<waitItem> items, std::int64_t timeoutNanos) {
  handOver();
  std::array<waitItem, 8> all;
  std::size_t n = std::min(items.size(), all.size() - 1);
  std::copy_n(items.begin(), n, all.begin());
  all[n] = {udpSocket{completion}, false, false};
  waitReady(std::span(all.data(), n + 1), timeoutNanos);
  std::copy_n(all.begin(), n, items.begin());
  if (all[n].ready) drainCompletion();
}

#endif

}  // namespace zonetrial::platform
