// The app's pages as a test hands them over: a map from path to file text, "/" being
// "/index.html", each served with the type its name gives.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/builder.hpp"

namespace fenlo::test {

class MapAssets final : public desktop::AssetSource {
 public:
  std::map<std::string, std::string, std::less<>> files;
  std::optional<desktop::Asset> get(std::string_view path) const override {
    if (path == "/") path = "/index.html";
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return desktop::Asset{desktop::mime_type_for(path), it->second};
  }
};

}  // namespace fenlo::test
