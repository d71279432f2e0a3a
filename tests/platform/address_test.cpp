// The forms an address is written in, pinned on every system: both builds read and print them
// with the same code, and only a zone that the system hands back reads differently.
#include "platform/address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace zonetrial::platform {
namespace {

#ifdef _WIN32
// Windows users know an interface by the number ipconfig shows.
const std::string loopbackZone = "1";
#else
const std::string loopbackZone = "lo";
#endif

TEST(AddressForms, ReadPrintedAndThroughTheSystemsSocketAddress) {
  struct formCase {
    std::string text;
    std::string printed;        // ipText
    std::string withPort;       // addressText, port 53
    std::uint32_t scopeId = 0;  // what the zone stands for
    std::string fromSystem;     // after toSockaddr and fromSockaddr, where not withPort
  };
  const std::vector<formCase> cases = {
      // IPv4.
      {"192.0.2.1", "192.0.2.1", "192.0.2.1:53"},
      {"0.0.0.0", "0.0.0.0", "0.0.0.0:53"},
      {"255.255.255.255", "255.255.255.255", "255.255.255.255:53"},
      // Compressed IPv6: lower case, no leading zeros, the longest run of zero groups as "::",
      // the first of equally long runs, a lone zero group kept.
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", "[2001:db8::1]:53"},
      {"::", "::", "[::]:53"},
      {"::1", "::1", "[::1]:53"},
      {"1::", "1::", "[1::]:53"},
      {"2001:db8:a::", "2001:db8:a::", "[2001:db8:a::]:53"},
      {"fe80::abcd:0:0:1", "fe80::abcd:0:0:1", "[fe80::abcd:0:0:1]:53"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", "[2001:0:0:1::1]:53"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "[2001:db8::1:0:0:1]:53"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:53"},
      // A zone: as written while parsed; from the system, as its users know the interface.
      {"fe80::1%1", "fe80::1", "[fe80::1%1]:53", 1, "[fe80::1%" + loopbackZone + "]:53"},
      // A number is decimal digits alone, the whole zone, within 32 bits; what else is written
      // is a name, and one that names no interface stands for none.
      {"fe80::1%4294967295", "fe80::1", "[fe80::1%4294967295]:53", 4294967295},
      {"fe80::1%04294967295", "fe80::1", "[fe80::1%04294967295]:53", 4294967295,
       "[fe80::1%4294967295]:53"},
      {"fe80::1%4294967297", "fe80::1", "[fe80::1%4294967297]:53", 0, "[fe80::1]:53"},
      {"fe80::1%99999999999999999999", "fe80::1", "[fe80::1%99999999999999999999]:53", 0,
       "[fe80::1]:53"},
      {"fe80::1%-1", "fe80::1", "[fe80::1%-1]:53", 0, "[fe80::1]:53"},
      {"fe80::1%+1", "fe80::1", "[fe80::1%+1]:53", 0, "[fe80::1]:53"},
      {"fe80::1% 1", "fe80::1", "[fe80::1% 1]:53", 0, "[fe80::1]:53"},
      {"fe80::1%1 ", "fe80::1", "[fe80::1%1 ]:53", 0, "[fe80::1]:53"},
      {"fe80::1%0x1", "fe80::1", "[fe80::1%0x1]:53", 0, "[fe80::1]:53"},
      {"fe80::1%no-such-interface", "fe80::1", "[fe80::1%no-such-interface]:53", 0, "[fe80::1]:53"},
      // IPv4-mapped: a dotted tail, however it was written.
      {"::ffff:c000:201", "::ffff:192.0.2.1", "[::ffff:192.0.2.1]:53"},
      {"::ffff:0:0", "::ffff:0.0.0.0", "[::ffff:0.0.0.0]:53"},
      // IPv4-compatible (the first 96 bits zero): a dotted tail too, unless the first 112 are.
      {"::2:3", "::0.2.0.3", "[::0.2.0.3]:53"},
      {"::192.0.2.1", "::192.0.2.1", "[::192.0.2.1]:53"},
      {"::ffff", "::ffff", "[::ffff]:53"},
      // Neither form: no dotted tail.
      {"::1:0:0", "::1:0:0", "[::1:0:0]:53"},
      // The longest forms: eight full groups printed; the longest text read.
      {"1234:5678:9abc:def0:1234:5678:9abc:def0", "1234:5678:9abc:def0:1234:5678:9abc:def0",
       "[1234:5678:9abc:def0:1234:5678:9abc:def0]:53"},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255", "::ffff:255.255.255.255",
       "[::ffff:255.255.255.255]:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseIpLiteral(c.text, 53);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(ipText(parsed->v6, parsed->bytes), c.printed);
    EXPECT_EQ(addressText(*parsed), c.withPort);
    EXPECT_EQ(parsed->scopeId, c.scopeId);

    sockaddr_storage storage;
    int length = toSockaddr(*parsed, storage);
    // The port in network order, where the system reads it.
    std::uint8_t port[2];
    if (parsed->v6) {
      EXPECT_EQ(length, static_cast<int>(sizeof(sockaddr_in6)));
      std::memcpy(port, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port, 2);
    } else {
      EXPECT_EQ(length, static_cast<int>(sizeof(sockaddr_in)));
      std::memcpy(port, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_port, 2);
    }
    EXPECT_EQ(port[0], 0);
    EXPECT_EQ(port[1], 53);
    auto back = fromSockaddr(reinterpret_cast<const sockaddr*>(&storage));
    ASSERT_TRUE(back);
    EXPECT_EQ(addressText(*back), c.fromSystem.empty() ? c.withPort : c.fromSystem);
    EXPECT_EQ(back->scopeId, c.scopeId);
  }
}

TEST(AddressForms, TextsThatAreNoAddress) {
  const std::string rejected[] = {
      std::string("192.0.2.1\0", 10),  // nothing may follow, not even a NUL
      std::string("::1\0junk", 8),
      "1.2.3.4.5",              // a fifth octet
      "::ffff:1.2.3.04",        // a leading zero in the dotted tail
      "1:2:3:4:5:6:7:1.2.3.4",  // a dotted tail past the sixteenth byte
      "::1.2.3.4:5",            // a dotted part that is not the tail
      "[::1]",                  // brackets belong to the address-and-port text
      "1:2:3:4:5:6:7:8:9",      // a ninth group
      "::1%",                   // an empty zone
  };
  for (const auto& text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseIpLiteral(text, 53));
  }
}

}  // namespace
}  // namespace zonetrial::platform
