// The list of stored recordings, kept in memory between listings so that a listing reads again
// only the folders that changed. A folder is read again when its own stamp or the stamp of
// meta.json, notes.txt or mixed.wav differs from the one seen when it was read (inode, size,
// modification and change time: a file replaced, appended to or edited in place, also by another
// program), when the store's own writers changed it, or when a stamp is so recent that a change
// within the same tick of the file system's clock could hide behind it. Nothing is written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "meeting/store/recording_meta.hpp"

namespace fenlo::meeting::store {

class RecordingStore;

// What a folder's files looked like; equal stamps mean nothing was changed in between.
struct FileStamp {
  bool present = false;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

struct FolderStamp {
  FileStamp folder, meta, notes, audio;
  bool operator==(const FolderStamp&) const = default;
  // The latest change time of the four, in nanoseconds since the epoch.
  std::int64_t latest_change_ns() const;
};

class RecordingList {
 public:
  // `readers`: the threads that read changed folders at once (a listing after start-up reads all).
  explicit RecordingList(std::size_t readers = 16) : readers_(readers == 0 ? 1 : readers) {}
  RecordingList(const RecordingList&) = delete;
  RecordingList& operator=(const RecordingList&) = delete;

  // What `store.list_recordings()` answers at this moment: the same records in the same order
  // (newest first, ties in the order of the folder listing).
  std::vector<RecordingMeta> list(RecordingStore& store);
  // The same records, shared with the list instead of copied: what the listing command answers from.
  std::vector<std::shared_ptr<const RecordingMeta>> list_shared(RecordingStore& store);
  // The store changed this recording's files: its next listing reads it again.
  void forget(std::string_view session_id);

  // Folders changed less than this long before a listing are read again at the next one (a
  // second change within the clock's tick could hide behind an unchanged stamp). Tests shorten it.
  void set_settle_time(std::chrono::nanoseconds settle) { settle_ns_.store(settle.count()); }

  // How many folders the last listing read (the rest came from memory); for tests and benchmarks.
  std::size_t last_reads() const;

 private:
  struct Kept {
    FolderStamp stamp;
    std::shared_ptr<const RecordingMeta> record;  // null: the folder is no listable recording
    std::uint64_t seen = 0;                       // the last listing that found the folder
  };
  // One folder of a listing.
  struct Listed {
    std::filesystem::directory_entry entry;
    std::string name;
    FolderStamp stamp;
    Kept* kept = nullptr;
    std::shared_ptr<const RecordingMeta> read;
    bool read_now = false;
  };

  // The steps of a listing.
  std::set<std::string, std::less<>> take_forgotten();
  static std::optional<std::vector<Listed>> list_folders(RecordingStore& store, const std::filesystem::path& dir);
  void share_work(std::size_t count, const std::function<void(std::size_t)>& work) const;
  // Marks the folders whose kept record still holds; the others are to read.
  std::vector<Listed*> match_kept(std::vector<Listed>& entries, const std::set<std::string, std::less<>>& forgotten,
                                  std::uint64_t listing);
  // The listing's records; the ones read now are kept for the next listing unless they changed
  // less than `settle` before the listing started.
  std::vector<std::shared_ptr<const RecordingMeta>> keep_listed(RecordingStore& store, const std::filesystem::path& dir,
                                                                std::vector<Listed>& entries, std::int64_t started_ns,
                                                                std::int64_t settle, std::uint64_t listing);

  const std::size_t readers_;
  std::atomic<std::int64_t> settle_ns_{2'000'000'000};
  // One listing at a time; forget() never waits for it.
  std::mutex list_mutex_;
  std::unordered_map<std::string, Kept> kept_;
  std::uint64_t listings_ = 0;
  std::size_t last_reads_ = 0;
  mutable std::mutex forgotten_mutex_;
  std::set<std::string, std::less<>> forgotten_;
};

}  // namespace fenlo::meeting::store
