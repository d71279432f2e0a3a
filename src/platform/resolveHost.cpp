#include <condition_variable>
#include <memory>
#include <mutex>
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
  std::thread([state, host, port] {
    resolveResult result = resolveHostNow(host, port);
    std::lock_guard lock(state->mutex);
    state->result = std::move(result);
    state->finished = true;
    state->done.notify_all();
  }).detach();

  std::unique_lock lock(state->mutex);
  while (!state->finished) {
    std::int64_t left = deadline - monotonicNanos();
    if (left <= 0) return timedOut();
    state->done.wait_for(lock, std::chrono::nanoseconds(left));
  }
  return state->result;
}

}  // namespace zonetrial::platform
