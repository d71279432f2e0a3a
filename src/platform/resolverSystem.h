// What the resolver threads need from each system: a completion signal that wakes the program's
// wait, a thread of our own, and one wait on sockets and that signal together. posix/ and
// windows/ each define them; the pool that uses them (merging, queue, threads' loop) is
// resolveHost's.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/udp.h"

namespace zonetrial::platform {

/// Makes the completion signal, once per process; the system's text when it cannot.
std::string makeCompletionSignal();

/// Sets the completion signal; one already set is enough for the wait it wakes.
void signalCompletion();

/// The processors this process may run on (at least 1).
int usableProcessors();

/// The CPU the calling thread runs on now, -1 when the system does not say.
int currentProcessor();

/// Keeps the calling thread off CPU `processor` until allowAllProcessors, moving it now if it
/// runs there; true when it did so (not when `processor` is -1 or the only CPU it may use).
bool avoidProcessor(int processor);

/// Gives the calling thread back the CPUs it had before avoidProcessor; nothing when it had not
/// narrowed them.
void allowAllProcessors();

/// Starts a detached thread running `body` on a stack of resolverStackBytes; the system's text
/// when it cannot.
std::string startResolverThread(void (*body)());

/// Waits like waitReady on `items`, and also until the completion signal is set, which it
/// clears. When the wait itself fails it returns the system's text, with nothing ready.
std::string waitReadyOrSignalled(std::span<waitItem> items, std::int64_t timeoutNanos);

}  // namespace zonetrial::platform
