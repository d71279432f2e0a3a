// System lookups of a server's host name, off the program's thread. The system's resolver
// cannot be cancelled, so lookups run on resolver threads made on first need and kept for the
// process; a lookup of a name already under way is joined, not started again. Before a timed
// lookup a resolver thread is woken to watch for work, and the program watches for the end, so
// that neither waits on a wake-up inside the timed window; a wait that outlasts a short spin
// sleeps, and a lookup that ends wakes it through a signal no other process can reach. What
// differs by system is resolverSystem's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/address.h"
#include "platform/udp.h"

namespace zonetrial::platform {

/// Stack of a resolver thread: a system lookup needs far less than the usual 8 MiB.
inline constexpr std::size_t resolverStackBytes = 512 * 1024;
/// Resolver threads at most; beyond them every one is stuck in a lookup that has not ended.
inline constexpr int maxResolverThreads = 8;
/// Sockets that one waitReadyOrResolved watches at most (a lookup has two), as waitReady.
inline constexpr std::size_t maxResolveWaitSockets = maxWaitSockets;

/// A host name resolved through the operating system.
struct resolveResult {
  std::vector<socketAddress> addresses;
  std::string error;  // the resolver service's own text
};

/// Resolves a host name: the system's own blocking lookup, or a test's stand-in.
using resolveFunction = std::function<resolveResult(const std::string& host, std::uint16_t port)>;

/// The system's own blocking lookup, which the resolver threads run.
resolveResult resolveHostNow(const std::string& host, std::uint16_t port);

/// A system lookup under way; shared by every set-up waiting on it and by the thread running it.
struct resolveTask;

/// The lookup a set-up waits on, or why there is none: no thread or wake-up to be had (the
/// system's text), or every resolver thread busy.
struct resolveStart {
  std::shared_ptr<resolveTask> task;
  std::string error;
};

/// Queues the lookup of `host` through `resolve` (the system's when null) for a resolver thread,
/// or joins the one of the same name and resolver still under way. A resolver thread takes it
/// when the caller next waits, so that every set-up of one lookup has joined it by then.
resolveStart startResolve(const std::string& host, std::uint16_t port,
                          const std::shared_ptr<const resolveFunction>& resolve);

/// Readies a resolver thread for the lookups of the set-ups about to be made: it is woken now,
/// and this waits (briefly) until it runs, so that its wake-up falls before the caller starts a
/// clock, on a CPU other than the caller's. It then watches for the lookup's first set-up,
/// without sleeping, until it takes one, standDown comes or half a millisecond passes with
/// nothing handed to it. Does nothing on a machine with one CPU.
void readyResolver();

/// Ends what readyResolver began: the lookup it was readied for is over.
void standDown();

/// The result once the lookup has ended, nothing while it runs.
std::optional<resolveResult> resolvedResult(const resolveTask& task);

/// Hands the queued lookups over, then waits like waitReady and also until a system lookup
/// ends; then look at the tasks waited on. Where there is more than one CPU it first watches
/// for a lookup's end for up to half a millisecond, sockets unwatched, before it sleeps. When the
/// wait cannot be made (more than maxResolveWaitSockets, or the system fails it) it returns why,
/// with nothing ready. One thread at a time waits this way (the program has one lookup
/// outstanding).
std::string waitReadyOrResolved(std::span<waitItem> items, std::int64_t timeoutNanos);

}  // namespace zonetrial::platform
