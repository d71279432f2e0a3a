// The bound server as a connection target: the server text, its "address:53" form, and the
// socket address when the text is an IP literal (a host name is resolved at each set-up).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/udp.h"

namespace zonetrial::dns {

struct serverTarget {
  std::string serverText;
  std::string dialText;                            // text ":53", bracketed when it holds a colon
  std::optional<platform::socketAddress> literal;  // set when the text is an IP literal
};

/// Works out once what each connection set-up to the server needs; never fails.
serverTarget makeServerTarget(std::string_view serverText);

}  // namespace zonetrial::dns
