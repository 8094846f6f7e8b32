// A packed asset set with the views the provider reads, as the generated table would hold them.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "config/asset_pack.hpp"
#include "config/embedded_assets.hpp"

namespace fenlo::config {

// The constructor takes over the packed set first, then fills lists whose spans and string views
// point into that member's own storage. The object therefore has to outlive whatever still reads
// those lists.
struct OwnedSet {
  explicit OwnedSet(PackedSet packed) : set(std::move(packed)) {
    for (const auto& f : set.files) {
      entries.push_back({f.path,
                         std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(f.stored.data()),
                                                        f.stored.size()),
                         f.served_size});
    }
    for (const auto& h : set.script_hashes) hashes.emplace_back(h);
    for (const auto& [page, h] : set.page_hashes) pages.push_back({page, h});
  }
  // A copy's views would still point into the source's strings and dangle once it was destroyed.
  // Declaring these also leaves the type without an implicit move.
  OwnedSet(const OwnedSet&) = delete;
  OwnedSet& operator=(const OwnedSet&) = delete;
  AssetSetView view() const { return {entries, hashes, pages, set.placeholder}; }
  PackedSet set;
  std::vector<AssetEntryView> entries;
  std::vector<std::string_view> hashes;
  std::vector<PageHashView> pages;
};

}  // namespace fenlo::config
