// Checks reported lookup times against the wire. Two modes, driven by wire_truth.sh:
//
//   wire_truth client DOMAIN COUNT DELAY_US SERVER...
//     The floor: a minimal client that looks COUNT random names under DOMAIN up on every
//     server, interleaved like zonetrial, with a random pause below DELAY_US before each
//     lookup. A lookup is two fresh sockets, both datagrams sent, poll until both replies are
//     in. Prints "SERVER AVERAGE_MS" per server, unrounded.
//
//   wire_truth analyze PCAP REPORTED
//     Reads a tcpdump capture of lo (nanosecond stamps) and the reported averages, lines of
//     "ROUND CLIENT SERVER AVERAGE_MS", where the names of round R of client C were drawn
//     under R.C.<anything>. For every lookup, its wire time runs from the first question
//     captured to the last reply captured; their average per round, client and server is set
//     beside the reported one. Prints per round, then the medians over rounds.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "measure/names.h"
#include "measure/random.h"
#include "minimalClient.h"
#include "platform/platform.h"

namespace {

using namespace zonetrial;

// ---- the minimal client ----

struct clientServer {
  std::string text;
  sockaddr_in address{};
  std::int64_t total = 0;
  std::int64_t answered = 0;
};

int runClient(int argc, char** argv) {
  if (argc < 6) return 2;
  std::string domain = argv[2];
  long count = std::atol(argv[3]);
  long delayMicros = std::atol(argv[4]);
  std::vector<clientServer> servers;
  for (int i = 5; i < argc; ++i) {
    clientServer s{argv[i]};
    s.address.sin_family = AF_INET;
    s.address.sin_port = htons(53);
    if (::inet_pton(AF_INET, argv[i], &s.address.sin_addr) != 1) return 2;
    servers.push_back(s);
  }

  // Names and pauses come from the program's own generator, drawn as a run draws them.
  measure::queryNames names = measure::GenerateRandomSubdomains(domain, count).value();
  auto id = static_cast<std::uint16_t>(measure::randomBelow(65536));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name = names.at(i) + ".";
    for (clientServer& s : servers) {
      if (delayMicros > 0) {
        platform::sleepNanos(static_cast<std::int64_t>(
            measure::randomBelow(static_cast<std::uint64_t>(delayMicros) * 1000)));
      }
      std::int64_t took = bench::minimalLookup(s.address, name, id);
      id = static_cast<std::uint16_t>(id + 2);
      if (took < 0) continue;
      s.total += took;
      ++s.answered;
    }
  }
  for (const clientServer& s : servers) {
    if (s.answered == 0) {
      std::printf("%s -\n", s.text.c_str());
    } else {
      std::printf("%s %.6f\n", s.text.c_str(),
                  static_cast<double>(s.total) / 1e6 / static_cast<double>(s.answered));
    }
  }
  return 0;
}

// ---- the capture ----

std::uint32_t read32(const std::uint8_t* p, bool swapped) {
  std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                    static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  return swapped ? __builtin_bswap32(v) : v;
}

struct lookupOnWire {
  std::int64_t firstQuestion = -1;
  std::int64_t lastReply = -1;
  int questions = 0;
  int replies = 0;
};

// Key: server address text and the question name in lower case.
using wireMap = std::map<std::pair<std::string, std::string>, lookupOnWire>;

// The question name of a DNS message, lower-cased, with its final dot; empty when unreadable.
std::string questionName(const std::uint8_t* dns, std::size_t size) {
  if (size < 12) return {};
  std::string name;
  std::size_t at = 12;
  while (at < size) {
    std::size_t length = dns[at++];
    if (length == 0) return name.empty() ? "." : name;
    if (length > 63 || length > size - at) return {};
    for (std::size_t i = 0; i < length; ++i) {
      char c = static_cast<char>(dns[at + i]);
      name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    name += '.';
    at += length;
  }
  return {};
}

bool readCapture(const std::string& path, wireMap& lookups) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  if (file.size() < 24) return false;
  std::uint32_t magic = read32(file.data(), false);
  bool swapped = magic == 0x4d3cb2a1 || magic == 0xd4c3b2a1;
  bool nanos = magic == 0xa1b23c4d || magic == 0x4d3cb2a1;
  if (!swapped && magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) return false;
  std::uint32_t linkType = read32(file.data() + 20, swapped);
  std::size_t linkHeader = linkType == 1 ? 14 : linkType == 113 ? 16 : 0;  // Ethernet, SLL
  if (linkHeader == 0) return false;

  std::size_t at = 24;
  while (file.size() - at >= 16) {
    const std::uint8_t* record = file.data() + at;
    std::int64_t stamp =
        static_cast<std::int64_t>(read32(record, swapped)) * 1'000'000'000 +
        static_cast<std::int64_t>(read32(record + 4, swapped)) * (nanos ? 1 : 1000);
    std::size_t captured = read32(record + 8, swapped);
    at += 16;
    if (captured > file.size() - at) break;
    const std::uint8_t* frame = file.data() + at;
    at += captured;

    if (captured < linkHeader + 20 + 8) continue;
    const std::uint8_t* ip = frame + linkHeader;
    if ((ip[0] >> 4) != 4 || ip[9] != 17) continue;  // IPv4, UDP
    std::size_t ipHeader = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
    if (captured < linkHeader + ipHeader + 8) continue;
    const std::uint8_t* udp = ip + ipHeader;
    std::uint16_t sourcePort = static_cast<std::uint16_t>(udp[0] << 8 | udp[1]);
    std::uint16_t destinationPort = static_cast<std::uint16_t>(udp[2] << 8 | udp[3]);
    const std::uint8_t* dns = udp + 8;
    std::size_t dnsSize = captured - linkHeader - ipHeader - 8;
    if (dnsSize < 12) continue;
    bool isReply = (dns[2] & 0x80) != 0;
    char address[INET_ADDRSTRLEN];
    if (!isReply && destinationPort == 53) {
      ::inet_ntop(AF_INET, ip + 16, address, sizeof address);
    } else if (isReply && sourcePort == 53) {
      ::inet_ntop(AF_INET, ip + 12, address, sizeof address);
    } else {
      continue;
    }
    std::string name = questionName(dns, dnsSize);
    if (name.empty()) continue;
    lookupOnWire& lookup = lookups[{address, name}];
    if (isReply) {
      lookup.lastReply = std::max(lookup.lastReply, stamp);
      ++lookup.replies;
    } else {
      if (lookup.firstQuestion < 0 || stamp < lookup.firstQuestion) lookup.firstQuestion = stamp;
      ++lookup.questions;
    }
  }
  return true;
}

// ---- the comparison ----

struct cell {
  double reported = 0;
  double wire = 0;
  int lookups = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int runAnalyze(int argc, char** argv) {
  if (argc != 4) return 2;
  wireMap lookups;
  if (!readCapture(argv[2], lookups)) {
    std::fprintf(stderr, "wire_truth: cannot read the capture %s\n", argv[2]);
    return 1;
  }

  // round -> client -> server -> cell
  std::map<std::string, std::map<std::string, std::map<std::string, cell>>> cells;
  std::vector<std::string> serverOrder;
  std::ifstream reported(argv[3]);
  std::string line;
  while (std::getline(reported, line)) {
    std::istringstream fields(line);
    std::string round, client, server, average;
    if (!(fields >> round >> client >> server >> average) || average == "-") continue;
    cells[round][client][server].reported = std::atof(average.c_str());
    if (std::find(serverOrder.begin(), serverOrder.end(), server) == serverOrder.end()) {
      serverOrder.push_back(server);
    }
  }

  // Sum the wire times of the lookups that belong to each cell; a lookup whose question or
  // reply the capture lacks is counted apart, as it cannot be set beside the report.
  int incomplete = 0;
  std::map<std::string, std::map<std::string, std::map<std::string, std::int64_t>>> wireTotal;
  for (const auto& [key, lookup] : lookups) {
    const auto& [server, name] = key;
    // label.ROUND.CLIENT.rest
    std::size_t a = name.find('.');
    std::size_t b = a == std::string::npos ? a : name.find('.', a + 1);
    std::size_t c = b == std::string::npos ? b : name.find('.', b + 1);
    if (c == std::string::npos) continue;
    std::string round = name.substr(a + 1, b - a - 1);
    std::string client = name.substr(b + 1, c - b - 1);
    auto r = cells.find(round);
    if (r == cells.end() || !r->second.count(client) || !r->second[client].count(server)) continue;
    if (lookup.firstQuestion < 0 || lookup.lastReply < 0 || lookup.replies < 2) {
      ++incomplete;
      continue;
    }
    cell& target = r->second[client][server];
    wireTotal[round][client][server] += lookup.lastReply - lookup.firstQuestion;
    ++target.lookups;
  }
  for (auto& [round, byClient] : cells) {
    for (auto& [client, byServer] : byClient) {
      for (auto& [server, target] : byServer) {
        if (target.lookups > 0) {
          target.wire = static_cast<double>(wireTotal[round][client][server]) / 1e6 /
                        static_cast<double>(target.lookups);
        }
      }
    }
  }

  std::printf("Per round (ms): reported average, wire average, reported - wire\n");
  for (const auto& [round, byClient] : cells) {
    for (const auto& [client, byServer] : byClient) {
      for (const std::string& server : serverOrder) {
        auto it = byServer.find(server);
        if (it == byServer.end()) continue;
        const cell& x = it->second;
        std::printf("  %-6s %-10s %-14s %9.3f %9.3f %+8.3f  (%d lookups)\n", round.c_str(),
                    client.c_str(), server.c_str(), x.reported, x.wire, x.reported - x.wire,
                    x.lookups);
      }
    }
  }
  if (incomplete > 0)
    std::printf("  %d lookup(s) not whole in the capture, left out\n", incomplete);

  // Medians over rounds of each client's figures per server.
  struct summary {
    double reported = 0, wire = 0, excess = 0;
  };
  auto summarize = [&](const std::string& client, const std::string& server) {
    std::vector<double> rep, wire, excess;
    for (auto& [round, byClient] : cells) {
      auto c = byClient.find(client);
      if (c == byClient.end()) continue;
      auto x = c->second.find(server);
      if (x == c->second.end() || x->second.lookups == 0) continue;
      rep.push_back(x->second.reported);
      wire.push_back(x->second.wire);
      excess.push_back(x->second.reported - x->second.wire);
    }
    return summary{median(rep), median(wire), median(excess)};
  };

  std::printf("\nMedians over %zu rounds (ms)\n", cells.size());
  std::printf("  %-14s | %-28s | %-28s | %s\n", "", "zonetrial", "minimal client (the floor)",
              "zonetrial's excess");
  std::printf("  %-14s | %8s %8s %10s | %8s %8s %10s | %s\n", "server", "reported", "wire",
              "excess", "reported", "wire", "excess", "over the floor");
  bool withinTenth = true, noWorseThanFloor = true;
  for (const std::string& server : serverOrder) {
    summary z = summarize("zonetrial", server);
    summary m = summarize("minimal", server);
    std::printf("  %-14s | %8.3f %8.3f %+10.3f | %8.3f %8.3f %+10.3f | %+.3f (x%.2f)\n",
                server.c_str(), z.reported, z.wire, z.excess, m.reported, m.wire, m.excess,
                z.excess - m.excess, m.excess != 0 ? z.excess / m.excess : 0.0);
    withinTenth = withinTenth && z.excess > -0.1 && z.excess < 0.1;
    noWorseThanFloor = noWorseThanFloor && z.excess <= m.excess;
  }
  std::printf("\nzonetrial within 0.1 ms of the wire for every server: %s\n",
              withinTenth ? "yes" : "no");
  std::printf("zonetrial's excess over the wire no larger than the floor's: %s\n",
              noWorseThanFloor ? "yes" : "no");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int status = mode == "client"    ? runClient(argc, argv)
               : mode == "analyze" ? runAnalyze(argc, argv)
                                   : 2;
  if (status == 2) {
    std::fprintf(stderr,
                 "usage: wire_truth client DOMAIN COUNT DELAY_US SERVER...\n"
                 "       wire_truth analyze PCAP REPORTED\n");
  }
  return status;
}
