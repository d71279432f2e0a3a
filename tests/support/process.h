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

}  // namespace zonetrial::testing
