// Runs the built zonetrial binary as a user would, in a private mount namespace whose
// /etc/resolv.conf and /etc/hosts are the test's own, and captures what it writes.
#pragma once

#include <string>
#include <vector>

namespace zonetrial::testing {

struct programRun {
  std::string out;
  std::string err;
  int status = -1;     // exit status when the program exited
  int signal = 0;      // the signal that ended it, 0 when it exited
  double seconds = 0;  // wall time of the run
};

/// The machine configuration the program sees. The defaults keep every test on loopback.
struct sandboxFiles {
  std::string resolvConf = "nameserver 127.0.0.1\n";
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
};

/// Runs the binary with `args` (argv[0] is the binary's path) inside the sandbox.
programRun runZonetrial(const std::vector<std::string>& args, const sandboxFiles& files = {},
                        int timeoutSeconds = 120);

/// Path of the built binary.
std::string zonetrialPath();

/// While it lives, the calling thread is in a network of its own with loopback alone, and so are
/// the fake servers and programs it starts meanwhile: a server text that the system's resolver
/// would turn into an address off loopback reaches nothing from there. `error` says why not.
class loopbackOnlyNetwork {
 public:
  loopbackOnlyNetwork();
  ~loopbackOnlyNetwork();
  loopbackOnlyNetwork(const loopbackOnlyNetwork&) = delete;
  loopbackOnlyNetwork& operator=(const loopbackOnlyNetwork&) = delete;

  std::string error;

 private:
  int home_ = -1;  // the machine's network, to return to
};

}  // namespace zonetrial::testing
