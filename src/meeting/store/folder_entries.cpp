/*
 * Walks one folder entry by entry and hands each usable path to a callback. for_each_folder_entry
 * gets a listing from the factory, opens it once, then pulls names from next() until that returns
 * nothing. An error from open() ends the walk with false, while an error from next() is reported
 * and the loop continues. The platform difference stays in four small wrappers, so SystemListing
 * is the same code on both.
 */
#include "meeting/store/folder_entries.hpp"

#include <cerrno>

#include <dirent.h>

#include "base/state_files.hpp"

namespace fenlo::meeting::store {
namespace {

#ifdef _WIN32
// The folder's entries through their UTF-16 names (a narrow opendir cannot open every path).
using Dir = _WDIR;
using Entry = struct _wdirent;
Dir* open_dir(const std::filesystem::path& dir) { return ::_wopendir(dir.c_str()); }
Entry* read_dir(Dir* dir) { return ::_wreaddir(dir); }
void close_dir(Dir* dir) { ::_wclosedir(dir); }
std::string entry_name(const Entry& entry) {
  const auto utf8 = std::filesystem::path(entry.d_name).u8string();
  return std::string(utf8.begin(), utf8.end());
}
#else
using Dir = DIR;
using Entry = dirent;
Dir* open_dir(const std::filesystem::path& dir) { return ::opendir(dir.c_str()); }
Entry* read_dir(Dir* dir) { return ::readdir(dir); }
void close_dir(Dir* dir) { ::closedir(dir); }
std::string entry_name(const Entry& entry) { return entry.d_name; }
#endif

class SystemListing final : public FolderListing {
 public:
  ~SystemListing() override {
    if (dir_) close_dir(dir_);
  }

  Result<void> open(const std::filesystem::path& dir) override {
    dir_ = open_dir(dir);
    if (!dir_) return fail(persist::errno_text());
    return {};
  }

  std::optional<Result<std::string>> next() override {
    if (!dir_ || failures_in_a_row_ >= kMaxFailuresInARow) return std::nullopt;
    // A null from the read means either the end or an error, and only errno tells them apart, so
    // it must be zero before the call.
    errno = 0;
    const Entry* entry = read_dir(dir_);
    if (!entry) {
      if (errno == 0) return std::nullopt;
      ++failures_in_a_row_;
      return Result<std::string>(fail(persist::errno_text()));
    }
    // Only failures in a row count: three failed reads are each reported, the fourth call returns
    // nothing, and one good read starts the count again.
    failures_in_a_row_ = 0;
    return Result<std::string>(entry_name(*entry));
  }

 private:
  // readdir retries the same read after a failure; one that keeps failing is the folder's end.
  static constexpr int kMaxFailuresInARow = 3;
  Dir* dir_ = nullptr;
  int failures_in_a_row_ = 0;
};

}  // namespace

std::unique_ptr<FolderListing> system_folder_listing() { return std::make_unique<SystemListing>(); }

bool for_each_folder_entry(const FolderListingFactory& listing, const std::filesystem::path& dir,
                           const std::function<void(const std::filesystem::path&)>& visit,
                           const std::function<void(const std::string&)>& skipped) {
  // An empty factory selects the system's listing.
  auto source = listing ? listing() : system_folder_listing();
  if (auto opened = source->open(dir); !opened) {
    if (skipped) skipped(opened.error());
    return false;
  }
  while (auto entry = source->next()) {
    if (!*entry) {
      if (skipped) skipped(entry->error());
      continue;
    }
    const std::string& name = **entry;
    if (name.empty() || name == "." || name == "..") continue;
    visit(dir / std::filesystem::u8path(name));
  }
  return true;
}

}  // namespace fenlo::meeting::store
