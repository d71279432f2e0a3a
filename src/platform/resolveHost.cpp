#include "platform/resolveHost.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "platform/udp.h"

namespace zonetrial::platform {
namespace {

resolveResult timedOut() {
  resolveResult result;
  result.timedOut = true;
  return result;
}

}  // namespace

resolveResult resolveHostBounded(const std::string& host, std::uint16_t port,
                                 std::int64_t deadline) {
  // A set-up whose time is already up starts no lookup at all.
  if (deadline - monotonicNanos() <= 0) return timedOut();
  // The system's lookup cannot be cancelled, so it runs on a thread of its own that is left
  // to finish alone when the deadline comes first.
  struct shared {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    resolveResult result;
  };
  auto state = std::make_shared<shared>();
  try {
    std::thread([state, host, port] {
      resolveResult result = resolveHostNow(host, port);
      std::lock_guard lock(state->mutex);
      state->result = std::move(result);
      state->finished = true;
      state->done.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    // No thread to be had (a process limit): the set-up fails with the system's reason, as a
    // lookup in place could outlast the deadline.
    resolveResult result;
    result.error = error.code().message();
    if (!result.error.empty() && result.error[0] >= 'A' && result.error[0] <= 'Z') {
      result.error[0] = static_cast<char>(result.error[0] - 'A' + 'a');
    }
    return result;
  }

  std::unique_lock lock(state->mutex);
  while (!state->finished) {
    std::int64_t left = deadline - monotonicNanos();
    if (left <= 0) return timedOut();
    state->done.wait_for(lock, std::chrono::nanoseconds(left));
  }
  return state->result;
}

}  // namespace zonetrial::platform

namespace zonetrial::platform {

struct resolveTask {
  std::mutex mutex;
  bool finished = false;
  resolveResult result;
};

namespace {

// A socket bound to an ephemeral loopback port; a lookup that ends sends it one byte.
struct wakeEndpoint {
  udpSocket socket;
  socketAddress address;
  ~wakeEndpoint() { udpClose(socket); }
};

// One per waiting thread, made on first need: a server given by address never costs one.
// The resolver threads hold it too, so it stays open until the last of them has sent.
std::shared_ptr<wakeEndpoint>& threadWake() {
  thread_local std::shared_ptr<wakeEndpoint> wake;
  return wake;
}

std::shared_ptr<wakeEndpoint> makeWake() {
  socketAddress loopback;
  loopback.bytes = {127, 0, 0, 1};
  auto bound = udpBind(loopback);
  if (!bound.socket.valid()) return nullptr;
  auto wake = std::make_shared<wakeEndpoint>();
  wake->socket = bound.socket;
  auto local = localAddress(bound.socket);
  if (!local) return nullptr;
  wake->address = *local;
  return wake;
}

}  // namespace

std::shared_ptr<resolveTask> startResolve(std::function<resolveResult()> resolve) {
  std::shared_ptr<wakeEndpoint>& wake = threadWake();
  if (!wake) wake = makeWake();
  if (!wake) return nullptr;
  auto task = std::make_shared<resolveTask>();
  // A thread per lookup rather than a pool: a system lookup that hangs holds only its own
  // thread, never a later set-up, and threads are made only for servers given by name.
  try {
    std::thread([task, wake, resolve = std::move(resolve)] {
      resolveResult result = resolve();
      {
        std::lock_guard lock(task->mutex);
        task->result = std::move(result);
        task->finished = true;
      }
      const std::uint8_t signal = 1;
      udpSendTo(wake->socket, std::span(&signal, 1), wake->address);
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return task;
}

std::optional<resolveResult> resolvedResult(resolveTask& task) {
  std::lock_guard lock(task.mutex);
  if (!task.finished) return std::nullopt;
  return std::move(task.result);
}

udpSocket wakeSocket() {
  const std::shared_ptr<wakeEndpoint>& wake = threadWake();
  return wake ? wake->socket : udpSocket{};
}

void drainWakeSocket() {
  const std::shared_ptr<wakeEndpoint>& wake = threadWake();
  if (!wake) return;
  std::uint8_t buffer[16];
  // Bounded, like every read loop: wake-ups beyond these wake the next wait at once.
  for (int i = 0; i < 64; ++i) {
    if (udpReceive(wake->socket, buffer).status == ioResult::wouldBlock) return;
  }
}

}  // namespace zonetrial::platform
