// The hosts file as text: which lines give addresses, under which keys they are found.
#include "dns/hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zonetrial::dns {
namespace {

TEST(ParseHosts, AddressesByNameInFileOrder) {
  const std::string text =
      "# The machine's own names\r\n"
      "127.0.0.1\tlocalhost\r\n"
      "::1 localhost ip6-localhost   # both families\n"
      "192.0.2.10 Office.Example office\n"
      "192.0.2.11 office.example.\n"
      "fe80::1%eth0 router.example\n"
      "   \n"
      "192.0.2.12\n"                  // an address without a name
      "printer.example 192.0.2.13\n"  // the name first: no address
      "192.0.2.300 broken.example\n"  // not an address
      "#192.0.2.14 commented.example\n"
      "2001:DB8::1 six.example";  // no final line end
  const hostsTable table = parseHosts(text);
  struct entryCase {
    std::string key;
    std::vector<std::string> addresses;
  };
  const std::vector<entryCase> entries = {
      {"localhost", {"127.0.0.1", "::1"}},
      {"ip6-localhost", {"::1"}},
      {"office.example.", {"192.0.2.10", "192.0.2.11"}},  // the two spellings meet
      {"office", {"192.0.2.10"}},
      {"router.example.", {"fe80::1%eth0"}},
      {"six.example.", {"2001:db8::1"}},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.key);
    auto found = table.find(e.key);
    ASSERT_NE(found, table.end());
    EXPECT_EQ(found->second, e.addresses);
  }
  EXPECT_EQ(table.size(), entries.size());  // nothing from the other lines
}

TEST(ParseHosts, KeysMeetAcrossLetterCaseAndAFinalDot) {
  EXPECT_EQ(hostsKey("Office.Example"), "office.example.");
  EXPECT_EQ(hostsKey("office.example."), "office.example.");
  EXPECT_EQ(hostsKey("LocalHost"), "localhost");  // a single label stays relative
  EXPECT_EQ(hostsKey("localhost."), "localhost.");
}

}  // namespace
}  // namespace zonetrial::dns
