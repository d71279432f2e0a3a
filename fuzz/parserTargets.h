// The fuzz targets over the parsers of outside input besides the reply reader: one entry
// per target, shared by the libFuzzer builds and the unit test that replays their seeds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cgroupChecks.h"
#include "commandLineChecks.h"
#include "durationChecks.h"
#include "hostsChecks.h"
#include "quotedChecks.h"
#include "resolvConfChecks.h"

namespace zonetrial::fuzz {

struct parserTarget {
  std::string_view name;  // the seeds are in fuzz/corpus-<name>
  std::string (*check)(std::span<const std::uint8_t>);
};

inline constexpr parserTarget parserTargets[] = {
    {"commandline", checkCommandLine}, {"duration", checkDuration},
    {"quoted", checkQuoted},           {"hosts", checkHosts},
    {"resolvconf", checkResolvConf},   {"cgroup", checkCgroup},
};

}  // namespace zonetrial::fuzz
