// The operating-system seam: console output, clocks, sleeping, random bytes, memory size and
// the machine's own resolver configuration. Everything above this folder is portable code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zonetrial::platform {

/// Makes a vanished reader of our output a failed write instead of a fatal signal.
void prepareProcess();

/// The command-line words, the program's own name first, as UTF-8 whatever the system's
/// code page. POSIX passes argv through; Windows re-reads the UTF-16 command line.
std::vector<std::string> commandLineWords(int argc, char** argv);

/// Writes the whole text to standard output / standard error in one write; failures are ignored.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

/// Monotonic clock reading in nanoseconds (only differences mean anything).
std::int64_t monotonicNanos();

/// Local wall-clock time as "YYYY/MM/DD HH:MM:SS".
std::string localTimestamp();

/// Sleeps for the given number of nanoseconds; zero or negative returns at once.
void sleepNanos(std::int64_t nanos);

/// Fills the buffer from the operating system's random source.
void randomBytes(std::span<std::uint8_t> out);

/// Memory the process could still obtain, in bytes: the least of what the machine has
/// available and what the process's own limits leave it (address space and data size, the
/// cgroups it sits in; on Windows its job object). A figure that cannot be learned limits
/// nothing: the largest value when none can.
std::uint64_t availableMemoryBytes();

/// Modification time and size of a file, used to tell whether a cached copy is stale.
struct fileStamp {
  std::int64_t modifiedNanos = 0;
  std::int64_t size = 0;
  friend bool operator==(const fileStamp&, const fileStamp&) = default;
};
std::optional<fileStamp> statFile(const std::string& path);

/// Whole content of a (small) text file, or nothing when it cannot be read.
std::optional<std::string> readTextFile(const std::string& path);

/// Where this system keeps its hosts file.
std::string systemHostsPath();

/// The machine's configured DNS servers, each as "address:53" ("[v6]:53"), in configured
/// order with duplicates kept. Empty when none is configured or the configuration is unreadable.
std::vector<std::string> systemDnsServers();

}  // namespace zonetrial::platform
