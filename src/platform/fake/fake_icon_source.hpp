// A scriptable icon source for tests: the icons a test sets per executable path are what the
// system draws, and every request is counted.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/icon_source.hpp"

namespace fenlo::platform::fake {

class FakeIconSource final : public IconSource {
 public:
  void set_icon(std::string path, IconBits bits);
  // The paths asked for so far, in order.
  std::vector<std::string> requests() const;

  std::optional<IconBits> icon_bits(const std::string& path, int size) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, IconBits> icons_;
  std::vector<std::string> requests_;
};

}  // namespace fenlo::platform::fake
