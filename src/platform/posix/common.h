// Helpers the POSIX files of the platform seam share; nothing outside this folder sees them.
#pragma once

#include <cstdint>

namespace zonetrial::platform {

/// A wait's time-out as poll takes it: whole milliseconds rounded up, so that a wait never ends
/// just before the deadline it aims at; nothing when the time is up; at most a minute.
int waitMillis(std::int64_t timeoutNanos);

}  // namespace zonetrial::platform
