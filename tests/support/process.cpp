/*
 * Runs a command in a child process with private mounts over two configuration files, collecting
 * its output, exit state and run time under a deadline. A separate guard moves the calling thread
 * into a new network namespace and back. The two combine because a forked child inherits the
 * namespaces of the thread that forks it.
 */
#include "support/process.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace zonetrial::testing {
namespace {

// Returns the new file's path, or an empty string if it could not be created. The caller has to
// unlink it.
std::string writeTemp(const std::string& content) {
  char path[] = "/tmp/zonetrial-sandbox-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  // Readable by all, as the machine's own files are, for a run under another user.
  ::fchmod(fd, 0644);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

}  // namespace

std::string zonetrialPath() {
  return ZONETRIAL_BINARY;
}

programRun runZonetrial(const std::vector<std::string>& args, const sandboxFiles& files,
                        int timeoutSeconds) {
  programRun run;
  const std::string resolvPath = writeTemp(files.resolvConf);
  const std::string hostsPath = writeTemp(files.hosts);

  // The mounts live only in the child's namespace: the machine's own files are untouched.
  std::vector<std::string> argv = {
      "unshare",
      "-m",
      "sh",
      "-c",
      "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/hosts && shift 2 && "
      "exec \"$@\"",
      "sh",
      resolvPath,
      hostsPath};
  // A binary built for another machine runs under the emulator named here (the arm64 tests).
  if (const char* emulator = ::getenv("ZONETRIAL_EMULATOR"); emulator && *emulator) {
    argv.push_back(emulator);
  }
  // After the shift, "$@" is the emulator, if any, followed by args. Each stage replaces itself by
  // exec, so the child's pid becomes the program's own, and the kill and wait status below apply
  // to it.
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers refer to the strings in argv, which must not change from here until the exec.
  std::vector<char*> cargv;
  for (std::string& word : argv) cargv.push_back(word.data());
  cargv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec drops the original pipe ends in the program, while the dup2 copies on 1 and 2
  // stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return run;
  auto started = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Counts the pipes not yet at end of file. That end comes only once all write ends are closed,
  // which is why the parent has closed its own. Polling both together keeps the child from
  // blocking on one full pipe while the other is being read.
  int open = 2;
  auto deadline = started + std::chrono::seconds(timeoutSeconds);
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On timeout the output read so far is kept, and the wait below reports signal 9 with status
    // still -1.
    if (left.count() <= 0) {
      ::kill(child, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll() skips negative descriptors, and the cleanup loop uses the same mark to avoid
        // closing twice.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }

  int status = 0;
  ::waitpid(child, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  ::unlink(resolvPath.c_str());
  ::unlink(hostsPath.c_str());
  return run;
}

loopbackOnlyNetwork::loopbackOnlyNetwork() {
  // The thread's own entry is opened, since unshare() moves only the calling thread.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) {
    error = std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno);
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    ::close(home_);
    // home_ is non-negative only while the thread is in the new namespace; the destructor relies
    // on that to know whether to go back.
    home_ = -1;
    return;
  }
  // A new network's loopback starts down: up, it carries all of 127.0.0.0/8 and ::1.
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = probe >= 0 && ::ioctl(probe, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    // The flags were read first so that adding IFF_UP keeps the others.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(probe, SIOCSIFFLAGS, &request) == 0;
  }
  // home_ stays set here, so the destructor still returns the thread. The message is built before
  // close() can change errno.
  if (!up) error = std::string("bring lo up: ") + std::strerror(errno);
  if (probe >= 0) ::close(probe);
}

loopbackOnlyNetwork::~loopbackOnlyNetwork() {
  if (home_ < 0) return;
  // Later tests of this process run on this thread: staying here would change what they see.
  if (::setns(home_, CLONE_NEWNET) != 0) std::abort();
  ::close(home_);
}

}  // namespace zonetrial::testing
