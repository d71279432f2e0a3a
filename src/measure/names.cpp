#include "measure/names.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "dns/nameRules.h"
#include "measure/random.h"

namespace zonetrial::measure {
namespace {

constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::string queryNames::at(std::size_t i) const {
  std::string name;
  name.reserve(labelLength + 1 + baseDomain.size());
  name.append(labels[i].data(), labelLength);
  name.push_back('.');
  name.append(baseDomain);
  return name;
}

std::string randomString(std::size_t length) {
  std::string text(length, '\0');
  for (char& c : text) c = alphabet[randomBelow(alphabet.size())];
  return text;
}

std::optional<queryNames> GenerateRandomSubdomains(std::string_view baseDomain,
                                                   std::int64_t count) {
  // The count was checked against the memory the process may have, but not every limit can be
  // learned beforehand: running out here is a refusal the caller reports, not a crash.
  try {
    queryNames names{std::string(baseDomain), {}};
    if (count <= 0) return names;
    // A size_t of 32 bits would wrap a larger count into a small one.
    if (static_cast<std::uint64_t>(count) > names.labels.max_size()) return std::nullopt;
    names.labels.resize(static_cast<std::size_t>(count));
    for (auto& label : names.labels) {
      std::string drawn = randomString(labelLength);
      std::copy(drawn.begin(), drawn.end(), label.begin());
    }
    return names;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {  // more names than a list can index
    return std::nullopt;
  }
}

std::optional<std::string_view> baseDomainFault(std::string_view baseDomain) {
  // A sample name as the lookup will see it. Its label holds letters, so that the verdict is
  // the base domain's: an all-digit random label would fail a base of digits alone by itself.
  std::string sample(labelLength, 'x');
  sample.push_back('.');
  sample.append(baseDomain);
  if (!dns::isDomainName(sample)) return "not a valid domain name";
  if (dns::isOnionName(sample)) return "names under .onion are never sent";
  return std::nullopt;
}

}  // namespace zonetrial::measure
