// Helpers the Windows files of the platform seam share; nothing outside this folder sees them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/udp.h"

namespace zonetrial::platform {

std::wstring wideFromUtf8(std::string_view text);
std::string utf8FromWide(std::wstring_view wide);

/// The system's message for an error code (Win32 or Winsock), as a lower-case fragment
/// without the final full stop, like the POSIX build's strerror texts.
std::string systemErrorText(unsigned long code);

/// What a Winsock error on a send or receive means to the caller: wait on, an ICMP report to
/// read past (connection or network reset), or a failure with the system's text.
ioResult fromSocketError(int error);

/// A wait's time-out as WSAPoll and WaitForMultipleObjects take it: whole milliseconds rounded
/// up, so that a wait never ends just before the deadline it aims at; nothing when the time is
/// up; at most a minute.
int waitMillis(std::int64_t timeoutNanos);

/// Starts Winsock once per process; every function that opens a socket calls it first, since
/// the tests use sockets without going through prepareProcess.
void startWinsock();

}  // namespace zonetrial::platform
