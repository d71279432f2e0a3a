// The rules a name must meet before any question about it is sent.
#include "dns/nameRules.h"

#include <gtest/gtest.h>

#include <string>

namespace zonetrial::dns {
namespace {

TEST(domainNames, LengthLimits) {
  std::string label63(63, 'a');
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_TRUE(isDomainName(name253));
  EXPECT_TRUE(isDomainName(name253 + "."));
  EXPECT_FALSE(isDomainName(name253 + "c"));
  EXPECT_TRUE(isDomainName("."));
  EXPECT_TRUE(isDomainName("_srv.x-y.example"));
  EXPECT_FALSE(isDomainName(label63 + "a.example"));
}

}  // namespace
}  // namespace zonetrial::dns
