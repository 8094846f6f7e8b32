// Listing a folder entry by entry. std::filesystem's iterator ends at its first error, so one
// unreadable entry would hide every recording after it; this listing reports such an entry and
// goes on with the next.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace fenlo::meeting::store {

// Where a folder's entries come from: the system, or a fake in tests.
class FolderListing {
 public:
  virtual ~FolderListing() = default;
  // Starts listing `dir`; the system's error text when the folder cannot be read at all.
  virtual Result<void> open(const std::filesystem::path& dir) = 0;
  // The next entry's name, the error of an entry that could not be read, or nothing at the end.
  virtual std::optional<Result<std::string>> next() = 0;
};

using FolderListingFactory = std::function<std::unique_ptr<FolderListing>()>;

// The system's listing (readdir). A read that keeps failing at the same place ends the listing
// after a few attempts instead of spinning.
std::unique_ptr<FolderListing> system_folder_listing();

// Calls `visit` with the path of each entry of `dir` ("." and ".." left out). An entry that
// cannot be read goes to `skipped` with its error and the listing goes on. False when the
// folder could not be opened (its error goes to `skipped` too).
bool for_each_folder_entry(const FolderListingFactory& listing, const std::filesystem::path& dir,
                           const std::function<void(const std::filesystem::path&)>& visit,
                           const std::function<void(const std::string&)>& skipped);

}  // namespace fenlo::meeting::store
