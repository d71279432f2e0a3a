// A resolver bound to one server named on the command line: every lookup through it asks
// that server and no other.
#pragma once

#include <cstdint>
#include <string_view>

#include "dns/lookup.h"

namespace zonetrial::measure {

struct resolver {
  dns::serverTarget target;
  dns::systemConfig* config = nullptr;
};

/// Makes a resolver for `dnsServer`; sends nothing and cannot fail.
resolver newResolver(std::string_view dnsServer);

/// Readies what a lookup through the resolver needs, before the caller's clock starts.
void prepareLookup(const resolver& r);

/// Looks `name` up through the resolver, returning by `deadline` (monotonic nanoseconds).
dns::lookupResult lookupHost(const resolver& r, std::string_view name, std::int64_t deadline);

/// True exactly when the failure is a DNS failure record with its not-found mark set.
bool isNXDomain(const dns::dnsFailure& err);

}  // namespace zonetrial::measure
