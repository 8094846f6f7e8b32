/*
 * Answers icon requests from a map filled by the test, with one mutex guarding both the map and
 * the request log.
 */
#include "platform/fake/fake_icon_source.hpp"

namespace fenlo::platform::fake {

void FakeIconSource::set_icon(std::string path, IconBits bits) {
  std::lock_guard lock(mutex_);
  icons_[std::move(path)] = std::move(bits);
}

std::vector<std::string> FakeIconSource::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<IconBits> FakeIconSource::icon_bits(const std::string& path, int) {
  std::lock_guard lock(mutex_);
  // Logged before the lookup, so a path without an icon is recorded too.
  requests_.push_back(path);
  auto it = icons_.find(path);
  if (it == icons_.end()) return std::nullopt;
  return it->second;
}

}  // namespace fenlo::platform::fake
