/*
 * Pairs one server target with a non-owning pointer to the process configuration, then hands both
 * to the dns layer, which does the actual lookup.
 */
#include "measure/resolver.h"

namespace zonetrial::measure {

resolver newResolver(std::string_view dnsServer) {
  return {dns::makeServerTarget(dnsServer), &dns::processConfig()};
}

void prepareLookup(const resolver& r) {
  dns::prepareLookup(r.target);
}

dns::lookupResult lookupHost(const resolver& r, std::string_view name, std::int64_t deadline) {
  return dns::lookupHost(*r.config, r.target, name, deadline);
}

bool isNXDomain(const dns::dnsFailure& err) {
  return err.isNotFound;
}

}  // namespace zonetrial::measure
