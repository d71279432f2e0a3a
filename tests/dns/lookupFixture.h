// The lookup tests' common ground: a configuration of their own, with a private hosts file and
// a fixed server list (on loopback, though only named in messages), so that no test depends on
// this machine's files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "dns/lookup.h"
#include "platform/platform.h"

namespace zonetrial::dns {

inline constexpr std::int64_t ms = 1'000'000;

inline const std::vector<std::string> twoEntries = {"127.53.0.53:53", "[::1]:5353"};

struct lookupFixture : ::testing::Test {
  std::string hostsPath;
  systemConfig config;

  void SetUp() override {
    char path[] = "/tmp/zonetrial-hosts-XXXXXX";
    int fd = ::mkstemp(path);
    ::close(fd);
    hostsPath = path;
    writeHosts("127.0.0.1 localhost\n");
    config.hostsPath = hostsPath;
    config.readDnsServers = [] { return twoEntries; };
  }
  void TearDown() override { std::remove(hostsPath.c_str()); }
  void writeHosts(const std::string& text) { std::ofstream(hostsPath) << text; }

  lookupResult lookup(const std::string& server, std::string_view name, std::int64_t budget) {
    return lookupHost(config, makeServerTarget(server), name, platform::monotonicNanos() + budget);
  }
};

}  // namespace zonetrial::dns
