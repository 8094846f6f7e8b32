// The recordings folder and its session folders: their listing, the retention sweep that prunes
// uploaded recordings, and the folder each recording is filed under on the service (folder.json).
#include "meeting/store/storage.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "meeting/store/folder_entries.hpp"
#include "meeting/store/layout.hpp"

namespace fenlo::meeting::store {
namespace fs = std::filesystem;
namespace sj = fenlo::strict_json;

namespace {

// The members are written in the order of the key table in read_recording_folder, which is also
// the order its array form expects.
ordered_json folder_to_json(const RecordingFolder& f) {
  ordered_json j = ordered_json::object();
  j["id"] = f.id;
  j["name"] = f.name;
  j["folder_prefix"] = f.folder_prefix;
  return j;
}

// A record of `keys.size()` members, as an object holding each key once (others skipped) or as
// an array of exactly the member values in order; `field` reads member i. `name` is the record's
// name in the errors.
template <typename F>
sj::Read<void> read_record(const sj::Value& v, std::span<const std::string_view> keys, std::string_view name,
                           F&& field) {
  const std::size_t n = keys.size();
  if (v.kind == sj::Kind::Object) {
    // read_fields tells which keys it saw. The loop below turns the first absent one, in the order
    // of `keys`, into the error, so a record with several gaps names only one.
    auto seen = sj::read_fields(v, keys, field);
    if (!seen) return std::unexpected(seen.error());
    for (std::size_t i = 0; i < n; ++i) {
      if (!(*seen)[i]) return std::unexpected(sj::missing_field(v, keys[i]));
    }
    return {};
  }
  if (v.kind == sj::Kind::Array) {
    // The length is checked before any member is read, so `field` never sees part of a wrong-sized
    // array. One item for FolderSelection reports "struct FolderSelection with 2 elements"; three
    // items report "fewer elements in array".
    if (v.items.size() != n) {
      const auto expected = fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
      return std::unexpected(
          sj::invalid_length(v.items.size(), v.items.size() < n ? expected : "fewer elements in array", v.end));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (auto r = field(i, v.items[i]); !r) return std::unexpected(r.error());
    }
    return {};
  }
  return std::unexpected(sj::invalid_type(v, fmt::format("struct {}", name)));
}

// Reads the folder kept with a recording. Its id is text, unlike the numeric id of a Folder from
// the service's tree, so a number in that place is an error here.
sj::Read<RecordingFolder> read_recording_folder(const sj::Value& v) {
  constexpr std::string_view keys[] = {"id", "name", "folder_prefix"};
  RecordingFolder f;
  // The slots must stay in the order of `keys`, because read_record passes only the index: member
  // 1 is "name" and lands in f.name.
  std::string* slots[] = {&f.id, &f.name, &f.folder_prefix};
  auto read = read_record(v, keys, "RecordingFolder", [&](std::size_t i, const sj::Value& x) -> sj::Read<void> {
    auto s = sj::read_string(x);
    if (!s) return std::unexpected(s.error());
    *slots[i] = *s;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return f;
}

// One folder of the service's tree: a u64 id (no fraction, no sign), a name and a prefix.
sj::Read<Folder> read_folder(const sj::Value& v) {
  constexpr std::string_view keys[] = {"id", "name", "folder_prefix"};
  Folder f;
  auto read = read_record(v, keys, "Folder", [&](std::size_t i, const sj::Value& x) -> sj::Read<void> {
    // Index 0 is "id", the one numeric member; 1 and 2 are strings and share the code below.
    // Reordering `keys` means changing these indexes too.
    if (i == 0) {
      auto id = sj::read_u64(x);
      if (!id) return std::unexpected(id.error());
      f.id = *id;
      return {};
    }
    auto s = sj::read_string(x);
    if (!s) return std::unexpected(s.error());
    (i == 1 ? f.name : f.folder_prefix) = *s;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return f;
}

// One malformed folder fails the whole list, so a caller never gets a tree with folders silently
// left out.
sj::Read<std::vector<Folder>> read_folder_list(const sj::Value& v) {
  if (v.kind != sj::Kind::Array) return std::unexpected(sj::invalid_type(v, "a sequence"));
  std::vector<Folder> folders;
  for (const auto& item : v.items) {
    auto f = read_folder(item);
    if (!f) return std::unexpected(f.error());
    folders.push_back(std::move(*f));
  }
  return folders;
}

// The answer of GET /asset-tree: {"folders": [...]} or its one-element array form.
sj::Read<std::vector<Folder>> read_folder_tree(const sj::Value& v) {
  constexpr std::string_view keys[] = {"folders"};
  std::vector<Folder> folders;
  auto read = read_record(v, keys, "FolderTree", [&](std::size_t, const sj::Value& x) -> sj::Read<void> {
    auto list = read_folder_list(x);
    if (!list) return std::unexpected(list.error());
    folders = std::move(*list);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return folders;
}

// Both members are required in either form, so a selection without "synced" is an error and does
// not default to false.
sj::Read<FolderSelection> read_folder_selection(const sj::Value& v) {
  constexpr std::string_view keys[] = {"folder", "synced"};
  FolderSelection sel;
  auto read = read_record(v, keys, "FolderSelection", [&](std::size_t i, const sj::Value& x) -> sj::Read<void> {
    if (i == 0) {
      auto f = read_recording_folder(x);
      if (!f) return std::unexpected(f.error());
      sel.folder = *f;
    } else {
      auto b = sj::read_bool(x);
      if (!b) return std::unexpected(b.error());
      sel.synced = *b;
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return sel;
}

}  // namespace

// ---- Free functions ---------------------------------------------------------------------------

std::string encode_folder_selection(const FolderSelection& selection) {
  ordered_json j = ordered_json::object();
  j["folder"] = folder_to_json(selection.folder);
  j["synced"] = selection.synced;
  return sj::dump(j);
}

// Fails in two stages, first on text that does not parse and then on a tree of the wrong shape;
// both reach the caller as plain error text.
Result<FolderSelection> decode_folder_selection(std::string_view text) {
  auto tree = sj::parse(text);
  if (!tree) return fail(tree.error().text());
  auto sel = read_folder_selection(*tree);
  if (!sel) return fail(sel.error().text());
  return *sel;
}

Result<std::vector<Folder>> decode_folder_tree(std::string_view text) {
  auto tree = sj::parse(text);
  if (!tree) return fail(tree.error().text());
  auto folders = read_folder_tree(*tree);
  if (!folders) return fail(folders.error().text());
  return std::move(*folders);
}

// Turns an already parsed value into the strict tree first, so it passes the same member checks as
// text read from folder.json.
Result<RecordingFolder> recording_folder_from_json(const nlohmann::json& value) {
  auto tree = sj::from_json(value);
  if (!tree) return fail(tree.error().text());
  auto f = read_recording_folder(*tree);
  if (!f) return fail(f.error().text());
  return *f;
}

// Compares ids as decimal text, so "7" finds folder 7 but "07" finds nothing. A folder with an
// empty prefix is passed over even when its id matches. The list is taken by value so that the
// match can be moved out.
std::optional<Folder> find_folder_by_id(std::vector<Folder> folders, std::string_view chosen_id) {
  for (auto& f : folders) {
    if (std::to_string(f.id) == chosen_id && !f.folder_prefix.empty()) return std::move(f);
  }
  return std::nullopt;
}

// Exclusion by session id is tested first and wins over ownership. A recording without an owner is
// listed for every account.
bool listed_for_account(const RecordingMeta& r, std::span<const std::string> excluded, const RecordingOwner& account) {
  if (std::find(excluded.begin(), excluded.end(), r.session_id) != excluded.end()) return false;
  return !r.owner || *r.owner == account;
}

// Keeps the input order, so a list sorted by list_recordings stays newest first.
std::vector<RecordingMeta> filter_recordings_for_account(std::vector<RecordingMeta> recordings,
                                                         std::span<const std::string> excluded,
                                                         const RecordingOwner& account) {
  std::vector<RecordingMeta> out;
  for (auto& r : recordings) {
    if (listed_for_account(r, excluded, account)) out.push_back(std::move(r));
  }
  return out;
}

// ---- Folders of the store --------------------------------------------------------------------

Result<fs::path> RecordingStore::recordings_dir() {
  if (!data_folder_) return fail("could not resolve home directory");
  fs::path dir = *data_folder_ / "recordings";
  std::error_code ec;
  // A folder that already exists is no error here, so each caller can ask for the path without
  // checking first.
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("failed to create recordings dir: {}", os_text(ec)));
  return dir;
}

// Only builds the path; the session folder itself is neither created nor looked up. The character
// set is given with its length, 4, because the last one is a NUL that a plain literal would lose.
// Any ".." is refused, even inside a name such as "a..b".
Result<fs::path> RecordingStore::recording_session_dir(std::string_view session_id) {
  // One plain name: no separators, no drive, no "..", nothing the path could leave the
  // recordings folder through.
  if (session_id.empty() || session_id == "." || session_id.find("..") != std::string_view::npos ||
      session_id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return fail(std::string(kInvalidSessionId));
  }
  auto dir = recordings_dir();
  if (!dir) return pass(dir);
  return *dir / std::string(session_id);
}

// Deleting a session whose folder is already gone succeeds, so the call can be repeated.
Result<void> RecordingStore::delete_recording_dir(std::string_view session_id) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  std::error_code ec;
  (void)fs::symlink_status(*dir, ec);
  if (ec) return {};
  fs::remove_all(*dir, ec);
  // Done before the error is looked at, since a removal that failed midway may already have
  // deleted some of the files.
  kept_list_.forget(session_id);
  if (ec) return fail(fmt::format("failed to delete session dir: {}", os_text(ec)));
  return {};
}

// ---- List and retention ----

bool RecordingStore::for_each_entry(const fs::path& dir, const std::function<void(const fs::path&)>& visit) {
  return for_each_folder_entry(folder_listing_, dir, visit, [&](const std::string& error) {
    logger(kStorageTarget)->warn("[recordings] skipping an unreadable entry of {}: {}", dir.string(), error);
  });
}

std::vector<RecordingMeta> RecordingStore::list_recordings() {
  auto dir = recordings_dir();
  if (!dir) return {};
  repair_recording_headers();
  std::vector<RecordingMeta> out;
  for_each_entry(*dir, [&](const fs::path& path) {
    std::error_code ec;
    fs::directory_entry entry(path, ec);
    if (ec) return;
    if (auto rec = read_recording_entry(entry)) out.push_back(std::move(*rec));
  });
  // Newest first. The stable sort leaves recordings with equal start times in the order the folder
  // listing gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const RecordingMeta& a, const RecordingMeta& b) { return a.started_at > b.started_at; });
  return out;
}

// Turns one entry of the recordings folder into a listed recording, or nothing when it is not a
// real directory, its metadata does not load, its id differs from the folder name or it has no
// positive duration. The status is that of the entry itself, so a symbolic link to a directory is
// passed over.
std::optional<RecordingMeta> RecordingStore::read_recording_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  auto status = entry.symlink_status(ec);
  if (ec || !fs::is_directory(status)) return std::nullopt;
  const fs::path dir = entry.path();
  auto meta = load_recording_meta(dir);
  if (!meta) return std::nullopt;
  const std::string name = folder_name(dir);
  if (meta->session_id != name) {
    // Listing it under another id would point every later command at the wrong folder.
    logger(kStorageTarget)->warn("[recordings] skipping folder {} whose metadata names session {}", name,
                                 meta->session_id);
    return std::nullopt;
  }
  auto notes = read_recording_notes(dir);
  // Notes are optional: a read error is logged and the recording is still listed, with whatever
  // notes its metadata held.
  if (!notes) {
    logger(kStorageTarget)->warn("[recordings] notes checkpoint unavailable: {}", notes.error());
  } else if (*notes) {
    meta->notes = std::move(**notes);
  }
  // Zero stands for a duration not recorded yet, so it is taken from the audio instead.
  if (meta->duration_seconds == 0.0) meta->duration_seconds = recording_wav_duration(dir, *meta);
  // Written as a negated comparison so that NaN, for which every ordering test is false, is
  // dropped along with zero and negative values.
  if (!(meta->duration_seconds > 0.0)) return std::nullopt;
  return std::move(*meta);
}

std::vector<std::string> RecordingStore::select_pending_automatic_uploads(std::vector<RecordingMeta> recordings,
                                                                          const RecordingOwner& account,
                                                                          const FinalizationRegistry& registry,
                                                                          RecordingSessionSlot& slot) {
  std::vector<std::string> out;
  for (auto& r : recordings) {
    // Stricter than listed_for_account: a recording without an owner is listed for everyone but
    // never picked for automatic upload.
    if (!r.owner || !(*r.owner == account)) continue;
    if (!has_automatic_upload_marker(r.session_id)) continue;
    if (registry.is_finalization_running(r.session_id)) continue;
    // While the slot is busy, the session it holds is left out, since it is still in use; other
    // sessions stay eligible. A later call can pick it up.
    if (slot.is_recording_busy()) {
      auto current = slot.read_recording_session();
      if (current && current->session_id == r.session_id) continue;
    }
    out.push_back(std::move(r.session_id));
  }
  return out;
}

// Returns the number of recording folders removed; temporary files are counted only for the log.
// Each doubt about a folder, such as unreadable metadata or an unknown age, leads to `continue`,
// so the folder stays.
std::size_t RecordingStore::sweep_recording_retention(std::span<const std::string> skip) {
  auto dir = recordings_dir();
  if (!dir) return 0;
  const auto now = clock_.wall_now();
  std::size_t removed = 0;
  std::size_t temporary = 0;
  // The paths are collected before anything is deleted, because removing folders while the same
  // directory is being read can make the listing skip or repeat entries.
  std::vector<fs::path> entries;
  for_each_entry(*dir, [&](const fs::path& path) { entries.push_back(path); });
  for (const auto& folder : entries) {
    std::error_code ec;
    auto status = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(status)) continue;
    const std::string name = folder.filename().string();
    if (!sj::is_valid_utf8(name)) continue;
    // Sessions in `skip` are passed over before the temporary files are looked at, so nothing
    // inside them is touched.
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;

    // Runs ahead of the upload checks, so leftover temporary files go from recordings that were
    // never uploaded as well.
    for_each_entry(folder, [&](const fs::path& path) {
      const std::string item = path.filename().string();
      // The shortest name that can match is ".wav.tmp", 8 characters.
      if (!sj::is_valid_utf8(item) || item.size() < 8 || !item.ends_with(".tmp")) return;
      const std::string wav = item.substr(0, item.size() - 4);
      // A temporary file goes only when its finished file exists: "mixed.wav.tmp" loses its last 4
      // characters and needs "mixed.wav" beside it. Without that file, the temporary one may hold
      // the only copy of the audio.
      if (!wav.ends_with(".wav") || !regular_file_at(folder / wav)) return;
      if (::unlink(path.c_str()) == 0) ++temporary;
    });

    auto text = persist::read_file(folder / kMetaFile, kMaxMetaBytes);
    if (!text) continue;
    auto meta = decode_recording_meta(*text);
    if (!meta) continue;
    // Only a folder whose metadata has a known format, names this very folder and carries an
    // uploaded meeting id may be removed.
    if (meta->format > 1 || meta->session_id != name || !meta->uploaded_meeting_id) continue;
    // Realtime audio not marked complete keeps the folder, even when a meeting id is present.
    if (meta->realtime && !meta->realtime->audio_complete) continue;
    std::optional<Clock::WallTime> reference = meta->uploaded_at;
    // Metadata without an upload time falls back to the time meta.json was last changed, so any
    // rewrite of that file restarts the retention period for such a recording.
    if (!reference) reference = modification_time(folder / kMetaFile);
    // A reference in the future, as after the clock was set back, gives no usable age and keeps
    // the folder.
    if (!reference || *reference > now) continue;
    // The age is floored to whole seconds: half a second short of the limit counts as one second
    // less and stays, while exactly the limit is removed.
    if (std::chrono::floor<std::chrono::seconds>(now - *reference).count() < kRetentionSeconds) continue;
    std::error_code rm;
    fs::remove_all(folder, rm);
    if (!rm) ++removed;
  }
  if (removed != 0 || temporary != 0) {
    logger(kStorageTarget)->info("[recordings] removed {} uploaded recordings past retention and {} temporary files",
                                 removed, temporary);
  }
  return removed;
}

// ---- Folder choice ----

Result<std::optional<FolderSelection>> RecordingStore::load_recording_folder(std::string_view session_id) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  auto text = persist::read_file(*dir / kFolderFile);
  if (!text) {
    // A missing file means no folder was chosen, which is a successful empty result; any other
    // read failure is an error, so callers can tell the two apart.
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<FolderSelection>{};
    return fail(fmt::format("read recording folder: {}", os_text(text.error())));
  }
  auto sel = decode_folder_selection(*text);
  if (!sel) return fail(fmt::format("read recording folder: {}", sel.error()));
  return std::optional<FolderSelection>(std::move(*sel));
}

Result<void> RecordingStore::save_recording_folder(std::string_view session_id, const FolderSelection& selection) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  return write_state(*dir / kFolderFile, encode_folder_selection(selection), true, "save recording folder");
}

// Marks the stored choice as not synced and keeps the folder itself. With no choice stored, or one
// already unsynced, it returns without writing.
Result<void> RecordingStore::reset_recording_folder_sync(std::string_view session_id) {
  auto sel = load_recording_folder(session_id);
  if (!sel) return pass(sel);
  if (!*sel || !(*sel)->synced) return {};
  (*sel)->synced = false;
  return save_recording_folder(session_id, **sel);
}

}  // namespace fenlo::meeting::store
