#include "measure/names.h"

#include <algorithm>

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

queryNames GenerateRandomSubdomains(std::string_view baseDomain, std::int64_t count) {
  queryNames names{std::string(baseDomain), {}};
  if (count <= 0) return names;
  names.labels.resize(static_cast<std::size_t>(count));
  for (auto& label : names.labels) {
    std::string drawn = randomString(labelLength);
    std::copy(drawn.begin(), drawn.end(), label.begin());
  }
  return names;
}

}  // namespace zonetrial::measure
