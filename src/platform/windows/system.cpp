// Windows side of the operating-system seam. Text crosses this boundary as UTF-8 in both
// directions: the command line and file paths are taken and given as UTF-16 and converted
// here, so the portable code above never sees the ANSI code page.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// Winsock must come before windows.h, and the rest after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <bcrypt.h>
#include <io.h>
#include <shellapi.h>
#include <psapi.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "platform/asciiText.h"
#include "platform/memoryRoom.h"
#include "platform/platform.h"
#include "platform/systemFormats.h"
#include "platform/udp.h"
#include "platform/windows/common.h"

namespace zonetrial::platform {

std::wstring wideFromUtf8(std::string_view text) {
  if (text.empty()) return {};
  int length =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
  return wide;
}

std::string utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                     nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                        nullptr, nullptr);
  return text;
}

std::string systemErrorText(unsigned long code) {
  // English where the system has it, so failure texts read alike on every machine.
  wchar_t* buffer = nullptr;
  constexpr DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD length =
      ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                       reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0) {
    length =
        ::FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::string text;
  if (length != 0 && buffer != nullptr) text = utf8FromWide(std::wstring_view(buffer, length));
  if (buffer != nullptr) ::LocalFree(buffer);
  // The system's sentences end in ".\r\n"; failure texts are lower-case fragments.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  return lowerFirstLetter(std::move(text));
}

namespace {

void writeAll(int fd, std::string_view text) {
  // The C runtime's descriptor, not the process's standard handle, so that a redirection made
  // with dup2 is followed just as it is on POSIX.
  // -2 is what the runtime gives for a standard stream the process was started without.
  std::intptr_t osHandle = ::_get_osfhandle(fd);
  if (osHandle == -1 || osHandle == -2 || osHandle == 0 || text.empty()) return;
  auto handle = reinterpret_cast<HANDLE>(osHandle);
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    // A console shows UTF-16 whatever its code page, so "µs" reads right on any of them.
    std::wstring wide = wideFromUtf8(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      if (!::WriteConsoleW(handle, rest.data(), static_cast<DWORD>(rest.size()), &written,
                           nullptr) ||
          written == 0) {
        return;
      }
      rest.remove_prefix(written);
    }
    return;
  }
  // Pipes and files get the bytes as they are, exactly what the POSIX build writes.
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

}  // namespace

void prepareProcess() {
  // There is no SIGPIPE here: a write to a pipe whose reader is gone simply fails. Winsock is
  // started up front so that the first lookup does not carry its start-up cost.
  startWinsock();
}

std::vector<std::string> commandLineWords(int argc, char** argv) {
  // The C runtime hands main the words in the ANSI code page, which loses every character
  // outside it; the UTF-16 command line split by the system's own rules keeps them all.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> words;
  if (wide != nullptr) {
    for (int i = 0; i < count; ++i) words.push_back(utf8FromWide(wide[i]));
    ::LocalFree(wide);
    return words;
  }
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return words;
}

void writeOut(std::string_view text) {
  writeAll(1, text);
}
void writeErr(std::string_view text) {
  writeAll(2, text);
}

std::int64_t monotonicNanos() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  // Split so that the multiplication cannot overflow however long the machine has been up.
  std::int64_t ticks = now.QuadPart;
  return ticks / frequency * 1'000'000'000 + ticks % frequency * 1'000'000'000 / frequency;
}

std::string localTimestamp() {
  SYSTEMTIME local;
  ::GetLocalTime(&local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u/%02u/%02u %02u:%02u:%02u", local.wYear, local.wMonth,
                local.wDay, local.wHour, local.wMinute, local.wSecond);
  return buf;
}

void sleepNanos(std::int64_t nanos) {
  if (nanos <= 0) return;
  // Sleep() rounds up to the system tick (often 15.6 ms), far coarser than the pacing pauses;
  // a high-resolution waitable timer keeps them close to what was drawn.
  constexpr DWORD highResolution = 0x2;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
  static thread_local HANDLE timer = [] {
    HANDLE t = ::CreateWaitableTimerExW(nullptr, nullptr, highResolution, TIMER_ALL_ACCESS);
    return t != nullptr ? t : ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  }();
  LARGE_INTEGER due;
  due.QuadPart = -((nanos + 99) / 100);  // negative: relative, in 100 ns units
  if (timer != nullptr && ::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
    ::WaitForSingleObject(timer, INFINITE);
    return;
  }
  ::Sleep(static_cast<DWORD>((nanos + 999'999) / 1'000'000));
}

void randomBytes(std::span<std::uint8_t> out) {
  // Whole requests are capped at 4 GiB by the API; ours are a few hundred bytes.
  if (out.empty()) return;
  NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) {
    // No entropy source at all: nothing sound can go on without one.
    writeErr("zonetrial: the system random source is unavailable\n");
    std::_Exit(1);
  }
}

std::uint64_t availableMemoryBytes() {
  std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (::GlobalMemoryStatusEx(&status)) room = status.ullAvailPhys;

  // A job object may cap what each of its processes, or all of them together, commit. The
  // null handle asks about the job this process is in; the call fails when it is in none.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                  nullptr)) {
    // What the job's other processes commit is not to be learned here; what this one
    // commits counts against both limits.
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    std::uint64_t used = 0;
    if (::GetProcessMemoryInfo(::GetCurrentProcess(),
                               reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof counters)) {
      used = counters.PrivateUsage;
    }
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) {
      room = std::min(room, roomUnder(job.ProcessMemoryLimit, used));
    }
    if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY) {
      room = std::min(room, roomUnder(job.JobMemoryLimit, used));
    }
  }
  return room;
}

std::optional<fileStamp> statFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(wideFromUtf8(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::nullopt;
  }
  std::uint64_t written = static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
                          data.ftLastWriteTime.dwLowDateTime;
  std::int64_t size = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  return fileStamp{fileTimeNanos(written), size};
}

std::optional<std::string> readTextFile(const std::string& path) {
  // Shared with writers and deleters: an editor saving the hosts file must not be blocked.
  HANDLE file = ::CreateFileW(wideFromUtf8(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      ::CloseHandle(file);
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer, got);
  }
  ::CloseHandle(file);
  return content;
}

std::string systemHostsPath() {
  wchar_t directory[MAX_PATH];
  UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "C:\\Windows\\System32/Drivers/etc/hosts";
  return utf8FromWide(std::wstring_view(directory, length)) + "/Drivers/etc/hosts";
}

std::vector<std::string> systemDnsServers() {
  // Only status, gateways and DNS servers are read. This runs inside a timed lookup, so the
  // system is spared gathering the rest, which takes longest on machines with many adapters.
  constexpr ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_UNICAST |
                          GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                          GAA_FLAG_SKIP_FRIENDLY_NAME;
  // The size needed can grow between the two calls when an adapter appears; ask again then.
  std::vector<std::uint8_t> storage(16 * 1024);
  ULONG size = static_cast<ULONG>(storage.size());
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    storage.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()), &size);
  }
  std::vector<std::string> servers;
  if (rc != NO_ERROR) return servers;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()); adapter != nullptr;
       adapter = adapter->Next) {
    // An adapter that is down, or leads nowhere, is not where lookups would go.
    if (adapter->OperStatus != IfOperStatusUp || adapter->FirstGatewayAddress == nullptr) {
      continue;
    }
    for (auto* dns = adapter->FirstDnsServerAddress; dns != nullptr; dns = dns->Next) {
      const sockaddr* address = dns->Address.lpSockaddr;
      if (address == nullptr) continue;
      std::optional<std::string> entry;
      if (address->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(address);
        entry = adapterDnsEntry(
            false, std::span(reinterpret_cast<const std::uint8_t*>(&sin->sin_addr), 4), 0);
      } else if (address->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(address);
        entry = adapterDnsEntry(
            true, std::span(reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr), 16),
            sin6->sin6_scope_id);
      }
      if (entry) servers.push_back(*entry);
    }
  }
  return servers;
}

}  // namespace zonetrial::platform
