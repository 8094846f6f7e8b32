/*
 * Answers a listing from records kept in memory, going back to the disk for the folders whose kept
 * record no longer holds. list_shared drives it: it takes the forgotten names, lists the folders,
 * stamps them, matches the stamps against kept_, reads the rest and decides which results to keep.
 * Stamps are taken before the reads, so a change landing between the two shows as a different
 * stamp next time. list_mutex_ is held for the whole listing and guards kept_ and listings_, while
 * forgotten_mutex_ is held just for moments, so forget and last_reads do not wait for disk work.
 */
#include "meeting/store/recording_list.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "meeting/store/storage.hpp"

namespace fenlo::meeting::store {
namespace fs = std::filesystem;

namespace {

// Below this many folders to read, starting threads costs more than it saves.
constexpr std::size_t kParallelFrom = 32;

std::int64_t wall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

#ifndef _WIN32
// Holds the recordings directory open and looks names up relative to it, so stamping many folders
// does not resolve the full path each time. The destructor closes the descriptor, so copies are
// disabled to keep it from being closed twice.
class FolderHandle {
 public:
  explicit FolderHandle(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  FileStamp stamp(const std::string& relative, bool follow) const {
    struct stat st{};
    // A failed open or lookup, whatever the error, gives the default stamp with present false, so
    // two failed lookups in a row compare equal.
    if (fd_ < 0 || ::fstatat(fd_, relative.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return {};
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{.present = true,
                     .inode = static_cast<std::uint64_t>(st.st_ino),
                     .size = static_cast<std::uint64_t>(st.st_size),
                     .modified_ns = ns(st.st_mtim),
                     .changed_ns = ns(st.st_ctim)};
  }

 private:
  int fd_;
};
#else
class FolderHandle {
 public:
  explicit FolderHandle(const fs::path& dir) : dir_(dir) {}
  FileStamp stamp(const std::string& relative, bool) const {
    std::error_code ec;
    const fs::path p = dir_ / fs::u8path(relative);
    auto status = fs::symlink_status(p, ec);
    if (ec || !fs::exists(status)) return {};
    auto written = fs::last_write_time(p, ec);
    if (ec) return {};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
    const std::uint64_t size = fs::is_regular_file(status) ? fs::file_size(p, ec) : 0;
    return FileStamp{.present = true, .inode = 0, .size = ec ? 0 : size, .modified_ns = ns, .changed_ns = ns};
  }

 private:
  fs::path dir_;
};
#endif

FolderStamp stamp_folder(const FolderHandle& dir, const std::string& name) {
  return FolderStamp{.folder = dir.stamp(name, false),
                     .meta = dir.stamp(name + "/meta.json", true),
                     .notes = dir.stamp(name + "/notes.txt", true),
                     .audio = dir.stamp(name + "/mixed.wav", true)};
}

// A length read from audio other than the folder's mixed.wav (an older recording's mic.wav or
// system.wav) is not covered by the stamp: such a record is read again at every listing.
bool audio_is_stamped(RecordingStore& store, const fs::path& folder, const RecordingMeta& record) {
  auto audio = store.find_recording_audio(folder, record);
  return !audio || *audio == folder / "mixed.wav";
}

}  // namespace

std::int64_t FolderStamp::latest_change_ns() const {
  // A missing file contributes 0 and so does not win. Modification times count too, so a file
  // dated in the future keeps its folder from being kept until that time has passed.
  return std::max({folder.changed_ns, meta.changed_ns, notes.changed_ns, audio.changed_ns, folder.modified_ns,
                   meta.modified_ns, notes.modified_ns, audio.modified_ns});
}

void RecordingList::forget(std::string_view session_id) {
  std::lock_guard lock(forgotten_mutex_);
  forgotten_.emplace(session_id);
}

std::size_t RecordingList::last_reads() const {
  std::lock_guard lock(forgotten_mutex_);
  return last_reads_;
}

std::vector<RecordingMeta> RecordingList::list(RecordingStore& store) {
  std::vector<RecordingMeta> out;
  auto shared = list_shared(store);
  out.reserve(shared.size());
  for (const auto& record : shared) out.push_back(*record);
  return out;
}

std::vector<std::shared_ptr<const RecordingMeta>> RecordingList::list_shared(RecordingStore& store) {
  auto dir = store.recordings_dir();
  if (!dir) return {};
  std::lock_guard one_at_a_time(list_mutex_);
  // Taken before the stamps: a forget that arrives during the listing stays queued for the next
  // one, so its change is not lost.
  const auto forgotten = take_forgotten();
  // A header a crash left behind is brought up to its samples before anything is read.
  store.repair_recording_headers();
  const FolderHandle handle(*dir);
  // Read before stamping, so a change made during the listing gets a negative age and fails the
  // settle test in keep_listed.
  const std::int64_t started_ns = wall_now_ns();
  const std::int64_t settle = settle_ns_.load();
  auto entries = list_folders(store, *dir);
  if (!entries) {
    kept_.clear();
    return {};
  }
  share_work(entries->size(), [&](std::size_t i) { (*entries)[i].stamp = stamp_folder(handle, (*entries)[i].name); });
  const std::uint64_t listing = ++listings_;
  auto to_read = match_kept(*entries, forgotten, listing);
  share_work(to_read.size(), [&](std::size_t i) {
    // Each index writes to its own Listed, so the results need no lock. A folder that yields no
    // record leaves read null, and that null can be kept too, which spares reading the folder
    // again.
    if (auto record = store.read_recording_entry(to_read[i]->entry)) {
      to_read[i]->read = std::make_shared<const RecordingMeta>(std::move(*record));
    }
  });
  auto out = keep_listed(store, *dir, *entries, started_ns, settle, listing);
  {
    std::lock_guard lock(forgotten_mutex_);
    last_reads_ = to_read.size();
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->started_at > b->started_at; });
  return out;
}

std::set<std::string, std::less<>> RecordingList::take_forgotten() {
  std::set<std::string, std::less<>> forgotten;
  std::lock_guard lock(forgotten_mutex_);
  forgotten.swap(forgotten_);
  return forgotten;
}

std::optional<std::vector<RecordingList::Listed>> RecordingList::list_folders(RecordingStore& store,
                                                                              const fs::path& dir) {
  std::vector<Listed> entries;
  // The folder listing's order is the order of ties after sorting, as in a fresh listing. The
  // store's walk goes on past an unreadable entry.
  const bool opened = store.for_each_entry(dir, [&](const fs::path& path) {
    std::error_code ec;
    fs::directory_entry entry(path, ec);
    if (!ec) entries.push_back(Listed{.entry = std::move(entry), .name = path.filename().string()});
  });
  if (!opened) return std::nullopt;
  return entries;
}

// Stamping and reading wait on the file system (the disk, after start-up): several threads
// share the folders.
void RecordingList::share_work(std::size_t count, const std::function<void(std::size_t)>& work) const {
  // One thread per eight folders, up to readers_: 31 folders run on the calling thread alone, 40
  // use 5 threads, and 200 use 16 with the default readers.
  const std::size_t threads = count < kParallelFrom ? 1 : std::min(readers_, count / 8);
  std::atomic<std::size_t> next{0};
  auto some = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  // Declared after next and some, the pool is destroyed first and joins its threads, so both
  // outlive the workers and the work is done on return.
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(some);
  some();
}

std::vector<RecordingList::Listed*> RecordingList::match_kept(std::vector<Listed>& entries,
                                                              const std::set<std::string, std::less<>>& forgotten,
                                                              std::uint64_t listing) {
  std::vector<Listed*> to_read;
  for (auto& e : entries) {
    auto found = kept_.find(e.name);
    if (found != kept_.end() && found->second.stamp == e.stamp && !forgotten.contains(e.name)) {
      // Pointers to unordered_map elements survive a rehash, so this one stays valid while
      // keep_listed inserts other folders.
      e.kept = &found->second;
      e.kept->seen = listing;
    } else {
      e.read_now = true;
      to_read.push_back(&e);
    }
  }
  return to_read;
}

std::vector<std::shared_ptr<const RecordingMeta>> RecordingList::keep_listed(
    RecordingStore& store, const fs::path& dir, std::vector<Listed>& entries, std::int64_t started_ns,
    std::int64_t settle, std::uint64_t listing) {
  std::vector<std::shared_ptr<const RecordingMeta>> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    const auto& record = e.kept ? e.kept->record : e.read;
    // The record is listed even if it is not kept below. The pointer is copied here, before e.read
    // is moved into kept_.
    if (record) out.push_back(record);
    if (!e.read_now) continue;
    // A folder changed just now is read again next time rather than trusted.
    if (started_ns - e.stamp.latest_change_ns() < settle ||
        (e.read && !audio_is_stamped(store, dir / e.entry.path().filename(), *e.read))) {
      kept_.erase(e.name);
      continue;
    }
    kept_.insert_or_assign(e.name, Kept{.stamp = e.stamp, .record = std::move(e.read), .seen = listing});
  }
  // Folders gone since the last listing.
  std::erase_if(kept_, [listing](const auto& item) { return item.second.seen != listing; });
  return out;
}

}  // namespace fenlo::meeting::store
