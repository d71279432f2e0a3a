#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "platform/resolverSystem.h"

#include <array>

#include "platform/resolveHost.h"
#include "platform/windows/common.h"

namespace zonetrial::platform {
namespace {

// An unnamed event: no other process can open it. Manual reset, so that a lookup ending while
// nobody waits still wakes the next wait.
HANDLE completion = nullptr;

DWORD WINAPI threadMain(void* body) {
  reinterpret_cast<void (*)()>(body)();
  return 0;
}

std::string lastSocketError(const char* call) {
  return std::string(call) + ": " +
         systemErrorText(static_cast<unsigned long>(::WSAGetLastError()));
}

}  // namespace

std::string makeCompletionSignal() {
  completion = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return completion ? std::string() : systemErrorText(::GetLastError());
}

void signalCompletion() {
  ::SetEvent(completion);
}

int usableProcessors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 1;
  int count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count > 0 ? count : 1;
}

int currentProcessor() {
  return static_cast<int>(::GetCurrentProcessorNumber());
}

namespace {
// The mask the thread had before avoidProcessor narrowed it.
thread_local DWORD_PTR ownProcessors = 0;
}  // namespace

bool avoidProcessor(int processor) {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return false;
  const DWORD_PTR own = ownProcessors != 0 ? ownProcessors : process;
  const int bits = static_cast<int>(sizeof(DWORD_PTR) * 8);
  const DWORD_PTR bit = processor >= 0 && processor < bits ? DWORD_PTR{1} << processor : 0;
  if (bit == 0 || (own & bit) == 0 || (own & ~bit) == 0) {
    allowAllProcessors();
    return false;
  }
  DWORD_PTR before = ::SetThreadAffinityMask(::GetCurrentThread(), own & ~bit);
  if (before == 0) return false;
  if (ownProcessors == 0) ownProcessors = before;
  return true;
}

void allowAllProcessors() {
  if (ownProcessors == 0) return;
  ::SetThreadAffinityMask(::GetCurrentThread(), ownProcessors);
  ownProcessors = 0;
}

std::string startResolverThread(void (*body)()) {
  HANDLE thread =
      ::CreateThread(nullptr, resolverStackBytes, threadMain, reinterpret_cast<void*>(body),
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return systemErrorText(::GetLastError());
  ::CloseHandle(thread);
  return {};
}

std::string waitReadyOrSignalled(std::span<waitItem> items, std::int64_t timeoutNanos) {
  // WSAPoll waits on sockets only: for this wait each socket signals an event of its own,
  // waited on beside the completion event. The caller keeps to maxResolveWaitSockets.
  const int millis = waitMillis(timeoutNanos);
  std::array<HANDLE, maxResolveWaitSockets + 1> handles;
  std::string error;
  std::size_t made = 0;  // events made, each tied to its socket
  for (; made < items.size(); ++made) {
    WSAEVENT event = ::WSACreateEvent();
    if (event == WSA_INVALID_EVENT) {
      error = lastSocketError("WSACreateEvent");
      break;
    }
    handles[made] = event;
    if (::WSAEventSelect(static_cast<SOCKET>(items[made].socket.handle), event,
                         items[made].wantWrite ? FD_WRITE : FD_READ) == SOCKET_ERROR) {
      error = lastSocketError("WSAEventSelect");
      ++made;
      break;
    }
  }
  if (error.empty()) {
    handles[made] = completion;
    DWORD waited = ::WaitForMultipleObjects(static_cast<DWORD>(made + 1), handles.data(), FALSE,
                                            static_cast<DWORD>(millis));
    if (waited == WAIT_FAILED) {
      error = "WaitForMultipleObjects: " + systemErrorText(::GetLastError());
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].ready = false;
    if (i >= made) continue;
    SOCKET socket = static_cast<SOCKET>(items[i].socket.handle);
    if (error.empty()) {
      WSANETWORKEVENTS events{};
      if (::WSAEnumNetworkEvents(socket, handles[i], &events) == SOCKET_ERROR) {
        error = lastSocketError("WSAEnumNetworkEvents");
      } else {
        items[i].ready = events.lNetworkEvents != 0;
      }
    }
    // Untied from the event; the socket stays non-blocking, as it was.
    ::WSAEventSelect(socket, nullptr, 0);
    ::WSACloseEvent(handles[i]);
  }
  // Nothing is ready when the wait failed.
  if (!error.empty()) {
    for (waitItem& item : items) item.ready = false;
  }
  if (::WaitForSingleObject(completion, 0) == WAIT_OBJECT_0) ::ResetEvent(completion);
  return error;
}

}  // namespace zonetrial::platform
