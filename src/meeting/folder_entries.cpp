/*
 * Walks one folder and hands each entry's full path to a callback, reading through a replaceable
 * listing so that the source of names can be swapped. The default listing wraps opendir and
 * readdir; open has to succeed before next yields anything. A failed read is reported and skipped,
 * while a failed open ends the walk with false.
 */
#include "meeting/folder_entries.hpp"

#include <cerrno>

#include <dirent.h>

#include "base/state_files.hpp"

namespace fenlo::meeting {
namespace {

class SystemListing final : public FolderListing {
 public:
  ~SystemListing() override {
    if (dir_) ::closedir(dir_);
  }

  Result<void> open(const std::filesystem::path& dir) override {
    dir_ = ::opendir(dir.c_str());
    if (!dir_) return fail(persist::errno_text());
    return {};
  }

  // An empty optional means the end of the folder; a Result holding an error means one failed
  // read, after which the caller may ask again.
  std::optional<Result<std::string>> next() override {
    if (!dir_ || failures_in_a_row_ >= kMaxFailuresInARow) return std::nullopt;
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // only a cleared errno tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (!entry) {
      if (errno == 0) return std::nullopt;
      // After three failures in a row have been reported, the fourth call ends the listing; one
      // good read resets the count.
      ++failures_in_a_row_;
      return Result<std::string>(fail(persist::errno_text()));
    }
    failures_in_a_row_ = 0;
    return Result<std::string>(std::string(entry->d_name));
  }

 private:
  // readdir retries the same read after a failure; one that keeps failing is the folder's end.
  static constexpr int kMaxFailuresInARow = 3;
  DIR* dir_ = nullptr;
  int failures_in_a_row_ = 0;
};

}  // namespace

std::unique_ptr<FolderListing> system_folder_listing() { return std::make_unique<SystemListing>(); }

bool for_each_folder_entry(const FolderListingFactory& listing, const std::filesystem::path& dir,
                           const std::function<void(const std::filesystem::path&)>& visit,
                           const std::function<void(const std::string&)>& skipped) {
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
    visit(dir / name);
  }
  // True means the folder was opened, even if some entries were skipped on the way.
  return true;
}

}  // namespace fenlo::meeting
