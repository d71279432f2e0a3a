// System lookups of a server's host name off the caller's thread. The system's resolver cannot
// be cancelled, so each lookup runs on a thread of its own and, when it ends, sends a datagram
// to the calling thread's wake socket: a loopback UDP socket that waitReady watches beside the
// sockets of the exchanges (WSAPoll waits on sockets only, so a socket serves both systems).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/udp.h"

namespace zonetrial::platform {

/// A system lookup under way; shared with the thread that runs it.
struct resolveTask;

/// Starts `resolve` on a thread of its own. Null when the calling thread has no wake socket
/// and cannot make one; the caller then has to resolve in place.
std::shared_ptr<resolveTask> startResolve(std::function<resolveResult()> resolve);

/// The result once the lookup has ended, nothing while it runs.
std::optional<resolveResult> resolvedResult(resolveTask& task);

/// The calling thread's wake socket, made by its first startResolve: wait on it (for reading)
/// while a lookup runs.
udpSocket wakeSocket();

/// Reads the wake-up datagrams that have arrived. Called before the tasks are looked at, so
/// that a lookup ending afterwards still wakes the next wait.
void drainWakeSocket();

}  // namespace zonetrial::platform
