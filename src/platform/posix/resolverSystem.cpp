/*
 * Lets a thread wait on sockets and on a wake-up from other threads at once, and starts detached
 * threads. One process-wide eventfd joins the two sides: signalCompletion adds to it, and
 * waitReadyOrSignalled polls it beside the caller's sockets and drains it. makeCompletionSignal
 * must succeed first: while the descriptor is -1, signals are lost and poll skips that entry.
 * Separately, a thread can keep itself off one processor and later take back its original set,
 * which is held per thread.
 */
#include "platform/resolverSystem.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "platform/asciiText.h"
#include "platform/posix/common.h"
#include "platform/resolveHost.h"

namespace zonetrial::platform {
namespace {

// An eventfd: no address to depend on and nobody else can write to it; a full counter means a
// wake-up is already pending.
int completion = -1;

std::string errorText(int error) {
  return lowerFirstLetter(std::system_category().message(error));
}

void* threadMain(void* body) {
  reinterpret_cast<void (*)()>(body)();
  return nullptr;
}

}  // namespace

std::string makeCompletionSignal() {
  completion = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return completion >= 0 ? std::string() : errorText(errno);
}

void signalCompletion() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(completion, &one, sizeof one);
}

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

int currentProcessor() {
  return ::sched_getcpu();
}

namespace {
// The set the thread had before avoidProcessor narrowed it.
thread_local cpu_set_t ownProcessors;
thread_local bool avoiding = false;
}  // namespace

// Starts from the thread's original set, so exclusions replace one another: with processors 0 to
// 3, avoiding 2 and then 3 leaves 0, 1 and 2.
bool avoidProcessor(int processor) {
  cpu_set_t set;
  if (avoiding) {
    set = ownProcessors;
  } else if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return false;
  }
  // The range check comes before CPU_ISSET, and also catches the -1 of a failed sched_getcpu. A
  // lone processor cannot be given up.
  if (processor < 0 || processor >= CPU_SETSIZE || !CPU_ISSET(processor, &set) ||
      CPU_COUNT(&set) < 2) {
    allowAllProcessors();
    return false;
  }
  if (!avoiding) ownProcessors = set;
  CPU_CLR(processor, &set);
  avoiding = ::sched_setaffinity(0, sizeof set, &set) == 0;
  return avoiding;
}

void allowAllProcessors() {
  if (!avoiding) return;
  ::sched_setaffinity(0, sizeof ownProcessors, &ownProcessors);
  avoiding = false;
}

std::string startResolverThread(void (*body)()) {
  pthread_attr_t attributes;
  int rc = ::pthread_attr_init(&attributes);
  if (rc != 0) return errorText(rc);
  ::pthread_attr_setstacksize(&attributes, resolverStackBytes);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  rc = ::pthread_create(&thread, &attributes, threadMain, reinterpret_cast<void*>(body));
  ::pthread_attr_destroy(&attributes);
  // pthread calls return their error number instead of setting errno.
  return rc == 0 ? std::string() : errorText(rc);
}

std::string waitReadyOrSignalled(std::span<waitItem> items, std::int64_t timeoutNanos) {
  // The caller keeps to maxResolveWaitSockets.
  std::array<pollfd, maxResolveWaitSockets + 1> fds;
  const std::size_t n = items.size();
  for (std::size_t i = 0; i < n; ++i) {
    fds[i] = {static_cast<int>(items[i].socket.handle),
              static_cast<short>(items[i].wantWrite ? POLLOUT : POLLIN), 0};
  }
  fds[n] = {completion, POLLIN, 0};
  int ready = ::poll(fds.data(), n + 1, waitMillis(timeoutNanos));
  // A signal that ends the wait early is a wake-up with nothing to see, not a failure.
  int error = ready < 0 && errno != EINTR ? errno : 0;
  // Errors and hang-ups count as ready too, since poll reports them unasked.
  for (std::size_t i = 0; i < n; ++i) items[i].ready = ready > 0 && fds[i].revents != 0;
  if (ready > 0 && fds[n].revents != 0) {
    // The read resets the counter to zero, so three signals before it make one wake-up.
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t read = ::read(completion, &count, sizeof count);
  }
  return error != 0 ? "poll: " + errorText(error) : std::string();
}

}  // namespace zonetrial::platform
