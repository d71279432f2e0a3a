/*
 * Derives a server's dial forms from its text: "::1" gives "[::1]:53", while "dns.example" gives
 * "dns.example:53" and leaves literal empty.
 */
#include "dns/server.h"

namespace zonetrial::dns {

serverTarget makeServerTarget(std::string_view serverText) {
  serverTarget target;
  target.serverText = std::string(serverText);
  bool hasColon = serverText.find(':') != std::string_view::npos;
  target.dialText = hasColon ? "[" + target.serverText + "]:53" : target.serverText + ":53";
  target.literal = platform::parseIpLiteral(serverText, 53);
  return target;
}

}  // namespace zonetrial::dns
