#include "meeting/store/storage.hpp"

#include <span>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/posix_files.hpp"
#include "base/strict_json.hpp"
#include "meeting/store/folder_entries.hpp"

namespace fenlo::meeting::store {
namespace fs = std::filesystem;
namespace sj = fenlo::strict_json;

namespace {

constexpr const char* kMetaFile = "meta.json";
constexpr const char* kMixedFile = "mixed.wav";
constexpr const char* kNotesFile = "notes.txt";
constexpr const char* kTranscriptFile = "transcript.txt";
constexpr const char* kFolderFile = "folder.json";
constexpr const char* kAutomaticUploadFile = "automatic-upload";
constexpr const char* kUnreadableMeta = "meta.json.unreadable";
constexpr std::string_view kIdUnavailable = "could not generate a client recording id: SipHash unavailable";
constexpr std::string_view kCheckpointTooLarge = "recording checkpoint is too large to read";

std::string os_text(const std::error_code& ec) { return persist::os_error_text(ec); }
using persist::errno_text;

template <typename T>
std::unexpected<std::string> pass(const Result<T>& r) {
  return std::unexpected(r.error());
}

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The folder's own name ("abc" for ".../abc/").
std::string folder_name(const fs::path& dir) {
  fs::path p = dir;
  if (p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  return p.filename().string();
}

std::optional<Clock::WallTime> creation_time(const fs::path& p) { return posix_files::creation_time(p); }

std::optional<Clock::WallTime> modification_time(const fs::path& p) { return posix_files::modification_time(p); }

// Whether `file` (links resolved) lies inside `dir`.
bool lies_inside(const fs::path& dir, const fs::path& file) {
  std::error_code ec;
  fs::path base = fs::canonical(dir, ec);
  if (ec) return false;
  fs::path target = fs::canonical(file, ec);
  if (ec) return false;
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (t == target.end() || *b != *t) return false;
  }
  return t != target.end();
}

bool has_dot_dot(const fs::path& p) {
  for (const auto& part : p) {
    if (part == "..") return true;
  }
  return false;
}

void sync_path(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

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
    auto seen = sj::read_fields(v, keys, field);
    if (!seen) return std::unexpected(seen.error());
    for (std::size_t i = 0; i < n; ++i) {
      if (!(*seen)[i]) return std::unexpected(sj::missing_field(v, keys[i]));
    }
    return {};
  }
  if (v.kind == sj::Kind::Array) {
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

sj::Read<RecordingFolder> read_recording_folder(const sj::Value& v) {
  constexpr std::string_view keys[] = {"id", "name", "folder_prefix"};
  RecordingFolder f;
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

std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// SipHash-1-3 of `message` under (k0, k1), as OpenSSL computes it with one compression and
// three finalization rounds. Nothing when OpenSSL cannot compute it: a fixed fallback value would
// give every id the same bytes.
std::optional<std::uint64_t> siphash13(OSSL_LIB_CTX* library, std::uint64_t k0, std::uint64_t k1,
                                       const unsigned char* message, std::size_t size) {
  unsigned char key[16];
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<unsigned char>(k0 >> (8 * i));
    key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
  }
  std::optional<std::uint64_t> result;
  EVP_MAC* mac = EVP_MAC_fetch(library, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx != nullptr) {
    unsigned int out_size = 8, c_rounds = 1, d_rounds = 3;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &out_size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
    unsigned char out[8] = {};
    std::size_t out_len = 0;
    if (EVP_MAC_init(ctx, key, sizeof key, params) == 1 && EVP_MAC_update(ctx, message, size) == 1 &&
        EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == 8) {
      result = load_le64(out);
    }
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  ERR_clear_error();
  return result;
}

}  // namespace

// ---- Free functions ---------------------------------------------------------------------------

std::string encode_folder_selection(const FolderSelection& selection) {
  ordered_json j = ordered_json::object();
  j["folder"] = folder_to_json(selection.folder);
  j["synced"] = selection.synced;
  return sj::dump(j);
}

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

Result<RecordingFolder> recording_folder_from_json(const nlohmann::json& value) {
  auto tree = sj::from_json(value);
  if (!tree) return fail(tree.error().text());
  auto f = read_recording_folder(*tree);
  if (!f) return fail(f.error().text());
  return *f;
}

std::optional<Folder> find_folder_by_id(std::vector<Folder> folders, std::string_view chosen_id) {
  for (auto& f : folders) {
    if (std::to_string(f.id) == chosen_id && !f.folder_prefix.empty()) return std::move(f);
  }
  return std::nullopt;
}

bool listed_for_account(const RecordingMeta& r, std::span<const std::string> excluded, const RecordingOwner& account) {
  if (std::find(excluded.begin(), excluded.end(), r.session_id) != excluded.end()) return false;
  return !r.owner || *r.owner == account;
}

std::vector<RecordingMeta> filter_recordings_for_account(std::vector<RecordingMeta> recordings,
                                                         std::span<const std::string> excluded,
                                                         const RecordingOwner& account) {
  std::vector<RecordingMeta> out;
  for (auto& r : recordings) {
    if (listed_for_account(r, excluded, account)) out.push_back(std::move(r));
  }
  return out;
}

// ---- Store ------------------------------------------------------------------------------------

RecordingStore::RecordingStore(std::optional<fs::path> data_folder, persist::FileWriter& writer, Clock& clock)
    : data_folder_(std::move(data_folder)), writer_(writer), clock_(clock) {
  unsigned char seed[16] = {};
  id_keys_ready_ = RAND_bytes(seed, sizeof seed) == 1;
  id_k0_ = load_le64(seed);
  id_k1_ = load_le64(seed + 8);
}

Result<void> RecordingStore::write_state(const fs::path& path, std::string_view bytes, bool sync_folder,
                                         std::string_view what) {
  auto r = writer_.write_file_atomically(path, bytes, sync_folder);
  // Every file of a recording folder is written here: the kept listing reads the folder again.
  kept_list_.forget(folder_name(path.parent_path()));
  if (!r) return fail(fmt::format("{}: {}", what, os_text(r.error())));
  return {};
}

Result<fs::path> RecordingStore::recordings_dir() {
  if (!data_folder_) return fail("could not resolve home directory");
  fs::path dir = *data_folder_ / "recordings";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("failed to create recordings dir: {}", os_text(ec)));
  return dir;
}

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

Result<void> RecordingStore::save_recording_meta(const fs::path& session_dir, const RecordingMeta& meta) {
  auto text = encode_recording_meta(meta);
  if (!text) return fail(fmt::format("serialize recording: {}", text.error()));
  return write_state(session_dir / kMetaFile, *text, true, "save recording metadata");
}

Result<RecordingMeta> RecordingStore::load_recording_meta(const fs::path& session_dir) {
  const fs::path path = session_dir / kMetaFile;
  auto text = persist::read_file(path, kMaxMetaBytes);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      auto rebuilt = rebuild_recording_meta(session_dir, std::nullopt);
      if (!rebuilt) return fail("failed to read meta.json: not found");
      return std::move(*rebuilt);
    }
    return fail(fmt::format("failed to read meta.json: {}", os_text(text.error())));
  }
  auto meta = decode_recording_meta(*text);
  if (meta) return std::move(*meta);

  auto log = logger(kStorageTarget);
  log->warn("[recordings] recording metadata unreadable; rebuilding from audio");
  // The damaged file is kept under a name no earlier damaged copy holds, then replaced by what
  // could be salvaged, so the owner, the live-session link and the uploaded id survive.
  bool moved = false;
  for (int copy = 1; copy <= 1000 && !moved; ++copy) {
    fs::path aside = session_dir / (copy == 1 ? std::string(kUnreadableMeta) : fmt::format("{}-{}", kUnreadableMeta, copy));
    std::error_code ec = persist::rename_no_replace(path, aside);
    if (!ec) moved = true;
    else if (ec != std::errc::file_exists) break;
  }
  auto rebuilt = rebuild_recording_meta(session_dir, *text);
  if (!rebuilt) return fail(fmt::format("failed to parse meta.json: {}", meta.error()));
  if (moved) {
    if (auto saved = save_recording_meta(session_dir, *rebuilt); !saved) {
      log->warn("[recordings] could not save rebuilt recording metadata: {}", saved.error());
    }
  }
  return std::move(*rebuilt);
}

std::optional<RecordingMeta> RecordingStore::rebuild_recording_meta(const fs::path& session_dir,
                                                                    const std::optional<std::string>& damaged_text) {
  const std::string name = folder_name(session_dir);
  if (name.empty() || !sj::is_valid_utf8(name)) return std::nullopt;
  std::optional<std::string> audio;
  for (const char* candidate : {"mixed.wav", "mic.wav", "system.wav"}) {
    if (regular_file_at(session_dir / candidate)) {
      audio = candidate;
      break;
    }
  }
  if (!audio) return std::nullopt;
  return salvage_recording_meta(name, *audio, creation_time(session_dir / *audio).value_or(Clock::WallTime{}),
                                damaged_text);
}

// ---- Audio ----

namespace {

// Whether a session folder holds nothing but what notes edits and the upload marker write before
// a recording starts (no audio, no metadata, nothing else).
bool holds_only_early_writes(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if ((name != kNotesFile && name != kAutomaticUploadFile) ||
        !fs::is_regular_file(it->symlink_status(ec))) {
      return false;
    }
  }
  return !ec;
}

}  // namespace

Result<RecordingWriter> RecordingStore::create_recording(const NewRecording& session,
                                                         const std::optional<RecordingOwner>& owner) {
  if (!is_recording_session_id(session.session_id)) return fail(std::string(kInvalidSessionId));
  auto dir = recording_session_dir(session.session_id);
  if (!dir) return pass(dir);
  {
    // From here on this folder's audio is a pipeline's: the header repair leaves it alone.
    std::lock_guard lock(repair_mutex_);
    written_here_.emplace(session.session_id);
  }
  // Created exclusively: an existing recording folder is never reused or overwritten. A notes edit
  // or the upload marker may have created it first; a folder holding only those is adopted.
  if (::mkdir(dir->c_str(), 0755) != 0) {
    const std::string reason = errno_text();
    if (errno != EEXIST || !holds_only_early_writes(*dir)) {
      return fail(fmt::format("create recording directory: {}", reason));
    }
  }
  auto wav = WavWriter::create(*dir / kMixedFile);
  if (!wav) return fail(fmt::format("create recording WAV: {}", wav.error()));
  if (auto r = wav->flush(); !r) return fail(fmt::format("flush recording WAV: {}", r.error()));
  if (auto r = wav->file()->sync(); !r) return fail(fmt::format("sync recording WAV: {}", r.error()));
  RecordingMeta meta;
  meta.format = 1;
  meta.session_id = session.session_id;
  meta.owner = owner;
  meta.started_at = session.started_at;
  meta.platform = session.platform;
  meta.window_title = session.window_title;
  meta.meeting_url = session.meeting_url;
  meta.calendar_invite_id = session.calendar_invite_id;
  meta.mixed_path = fs::path(kMixedFile);
  meta.notes = session.notes;
  if (auto r = save_recording_meta(*dir, meta); !r) return pass(r);
  sync_recording_dir(*dir);
  const auto now = clock_.now();
  return RecordingWriter{std::move(*wav), now, now};
}

Result<void> RecordingStore::append_recording_samples(RecordingWriter& writer, std::span<const float> samples) {
  std::int16_t block[1024];
  while (!samples.empty()) {
    std::size_t n = std::min<std::size_t>(samples.size(), std::size(block));
    fenlo::to_pcm16(samples.data(), block, n);
    if (auto r = writer.wav_writer.write_samples(std::span<const std::int16_t>(block, n)); !r) {
      return fail(fmt::format("write recording WAV: {}", r.error()));
    }
    samples = samples.subspan(n);
  }
  const auto now = clock_.now();
  if (now - writer.last_flush >= std::chrono::seconds(1)) {
    if (auto r = writer.wav_writer.flush(); !r) return fail(fmt::format("flush recording WAV: {}", r.error()));
    writer.last_flush = now;
  }
  if (now - writer.last_sync >= std::chrono::seconds(15)) {
    if (auto r = writer.wav_writer.file()->sync(); !r) return fail(fmt::format("sync recording WAV: {}", r.error()));
    writer.last_sync = now;
  }
  return {};
}

Result<void> RecordingStore::finalize_recording_wav(RecordingWriter writer) {
  if (auto r = writer.wav_writer.flush(); !r) return fail(fmt::format("finalize recording WAV: {}", r.error()));
  auto file = writer.wav_writer.file();
  if (auto r = file->sync(); !r) return fail(fmt::format("sync recording WAV: {}", r.error()));
  return {};
}

std::size_t RecordingStore::repair_recording_headers() {
  std::lock_guard lock(repair_mutex_);
  if (headers_repaired_) return 0;
  headers_repaired_ = true;
  auto dir = recordings_dir();
  if (!dir) return 0;
  // A recording killed while it ran holds samples past its last header rewrite. Every folder
  // whose audio no pipeline of this run writes is a leftover of an earlier run: its header is
  // brought up to the samples on disk before anything lists, measures or uploads it.
  std::size_t repaired = 0;
  for_each_entry(*dir, [&](const fs::path& folder) {
    const std::string name = folder.filename().string();
    if (written_here_.contains(name)) return;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    for (const char* audio : {kMixedFile, "mic.wav", "system.wav"}) {
      const fs::path path = folder / audio;
      if (!regular_file_at(path)) continue;
      auto r = repair_wav_header(path);
      if (!r) {
        logger(kStorageTarget)->warn("[recordings] could not repair the header of {}/{}: {}", name, audio, r.error());
      } else if (*r) {
        ++repaired;
      }
    }
  });
  if (repaired != 0) {
    logger(kStorageTarget)->info("[recordings] repaired {} recording headers left behind a crash", repaired);
  }
  return repaired;
}

void RecordingStore::sync_recording_dir(const fs::path& session_dir) { sync_path(session_dir, O_RDONLY | O_DIRECTORY); }

void RecordingStore::sync_recording_files(std::string_view session_id) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return;
  sync_path(*dir / kMixedFile, O_WRONLY);
  sync_path(*dir / kMetaFile, O_WRONLY);
}

Result<std::string> RecordingStore::read_recording_checkpoint(std::string_view session_id, std::uint32_t first_unit,
                                                              std::uint32_t unit_count, std::uint64_t unit_length,
                                                              bool zero_fill_allowed) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  int fd = ::open((*dir / kMixedFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open recording checkpoint: {}", errno_text()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto info = read_wav_info(fd);
  if (!info) return fail(fmt::format("open recording checkpoint: {}", info.error()));
  if (info->channels != 1 || info->sample_rate != 16000 || info->bits_per_sample != 16) {
    return fail("recording checkpoint has an unexpected format");
  }
  // Only samples both stated by the header and present in the file: a file cut short must not
  // read back as silence.
  const std::uint64_t available = info->readable_data_bytes() / 2;
  const unsigned __int128 start128 = static_cast<unsigned __int128>(unit_length) * first_unit;
  const unsigned __int128 wanted128 = static_cast<unsigned __int128>(unit_length) * unit_count;
  const unsigned __int128 have128 = start128 >= available ? 0 : available - start128;
  if (have128 < wanted128 && !(zero_fill_allowed && wanted128 - have128 < unit_length)) {
    return fail("recording checkpoint does not contain the requested audio");
  }
  // A unit length from a damaged checkpoint can ask for more bytes than memory holds, or than
  // 64 bits count: refuse it rather than wrap the buffer size.
  std::string out;
  const unsigned __int128 bytes128 = 2 * wanted128;
  if (bytes128 > out.max_size()) return fail(std::string(kCheckpointTooLarge));
  try {
    out.assign(static_cast<std::size_t>(bytes128), '\0');
  } catch (const std::exception&) {
    return fail(std::string(kCheckpointTooLarge));
  }
  const auto start = static_cast<std::uint64_t>(start128);
  const auto wanted = static_cast<std::uint64_t>(wanted128);
  const auto have = static_cast<std::uint64_t>(have128);
  if (start < available) {
    std::uint64_t to_read = 2 * std::min(wanted, have);
    std::uint64_t done = 0;
    off_t offset = static_cast<off_t>(info->data_offset + 2 * start);
    while (done < to_read) {
      ssize_t n = ::pread(fd, out.data() + done, to_read - done, offset + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("read recording checkpoint: {}", errno_text()));
      }
      if (n == 0) break;
      done += static_cast<std::uint64_t>(n);
    }
    // A half sample at the end of the data is not a sample: zero it like the rest.
    if (done % 2 == 1) out[done - 1] = '\0';
  }
  return out;
}

double RecordingStore::recording_wav_duration(const fs::path& session_dir, const RecordingMeta& meta) {
  auto path = find_recording_audio(session_dir, meta);
  if (!path) return 0.0;
  auto info = read_wav_info(*path);
  if (!info || info->channels == 0) return 0.0;
  const std::uint64_t bytes_per_sample = (info->bits_per_sample + 7) / 8;
  if (bytes_per_sample == 0) return 0.0;
  const std::uint64_t samples = info->data_size / bytes_per_sample;
  // What the header states, but never more than the file holds.
  std::uint64_t frames = info->readable_data_bytes() / info->frame_bytes();
  if (samples < info->channels && info->bits_per_sample >= 8) {
    // A header never rewritten after data was written: trust the file's length.
    std::uint64_t body = info->file_size > 44 ? info->file_size - 44 : 0;
    frames = body / (info->channels * bytes_per_sample);
  }
  const double rate = info->sample_rate == 0 ? 1.0 : static_cast<double>(info->sample_rate);
  return static_cast<double>(frames) / rate;
}

// ---- Notes, transcript and markers ----

Result<std::optional<std::string>> RecordingStore::read_recording_notes(const fs::path& session_dir) {
  auto text = persist::read_file(session_dir / kNotesFile, kMaxNotesBytes);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return fail(fmt::format("read recording notes: {}", os_text(text.error())));
  }
  if (!sj::is_valid_utf8(*text)) return fail("read recording notes: stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

Result<void> RecordingStore::save_recording_notes(const fs::path& session_dir, std::string_view text) {
  return write_state(session_dir / kNotesFile, text, false, "save recording notes");
}

Result<void> RecordingStore::persist_meeting_notes(std::string_view session_id, std::string_view text) {
  std::lock_guard lock(notes_lock_);
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(fmt::format("create notes directory: {}", os_text(ec)));
  auto saved = save_recording_notes(*dir, text);
  if (!saved) {
    stale_notes_.emplace(session_id);
    return saved;
  }
  if (auto it = stale_notes_.find(session_id); it != stale_notes_.end()) stale_notes_.erase(it);
  return {};
}

Result<RecordingMeta> RecordingStore::finalize_recording_files(std::string_view session_id,
                                                               const std::optional<std::string>& transcript,
                                                               const std::optional<std::string>& notes) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  auto meta = load_recording_meta(*dir);
  if (!meta) return meta;
  if (transcript && !transcript->empty()) {
    auto r = writer_.write_file_atomically(*dir / kTranscriptFile, *transcript, true);
    if (!r) return fail(fmt::format("failed to write transcript: {}", os_text(r.error())));
  }
  std::optional<std::string> final_notes;
  {
    std::lock_guard lock(notes_lock_);
    auto stale = stale_notes_.find(session_id);
    if (stale != stale_notes_.end() && notes) {
      // The last edit never reached notes.txt: the notes in memory are the newest.
      if (auto r = save_recording_notes(*dir, *notes); !r) return pass(r);
      stale_notes_.erase(stale);
      final_notes = notes;
    } else {
      auto existing = read_recording_notes(*dir);
      if (!existing) return pass(existing);
      if (*existing) {
        final_notes = std::move(*existing);
      } else if (notes) {
        if (auto r = save_recording_notes(*dir, *notes); !r) return pass(r);
        final_notes = notes;
      }
    }
  }
  meta->notes = std::move(final_notes);
  meta->transcript = transcript;
  meta->duration_seconds = recording_wav_duration(*dir, *meta);
  if (auto r = save_recording_meta(*dir, *meta); !r) return pass(r);
  return meta;
}

Result<void> RecordingStore::mark_uploaded(std::string_view session_id, std::string_view meeting_id) {
  return update_meta(session_id, [&](RecordingMeta& m) -> Result<void> {
    m.uploaded_meeting_id = std::string(meeting_id);
    m.uploaded_at = clock_.wall_now();
    return {};
  });
}

Result<void> RecordingStore::mark_automatic_upload(std::string_view session_id) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  return write_state(*dir / kAutomaticUploadFile, "", true, "save automatic upload");
}

bool RecordingStore::has_automatic_upload_marker(std::string_view session_id) {
  auto dir = recording_session_dir(session_id);
  return dir && regular_file_at(*dir / kAutomaticUploadFile);
}

Result<void> RecordingStore::clear_automatic_upload_marker(std::string_view session_id) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  if (::unlink((*dir / kAutomaticUploadFile).c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("complete automatic upload: {}", errno_text()));
  }
  return {};
}

Result<void> RecordingStore::complete_automatic_upload(std::string_view session_id, const RecordingOwner& owner) {
  auto rec = load_recording(session_id);
  if (!rec) return pass(rec);
  if (rec->owner && *rec->owner == owner && rec->uploaded_meeting_id) return clear_automatic_upload_marker(session_id);
  return fail(std::string(kNotUploadedByThisAccount));
}

Result<void> RecordingStore::delete_recording_dir(std::string_view session_id) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  std::error_code ec;
  (void)fs::symlink_status(*dir, ec);
  if (ec) return {};
  fs::remove_all(*dir, ec);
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
  std::stable_sort(out.begin(), out.end(),
                   [](const RecordingMeta& a, const RecordingMeta& b) { return a.started_at > b.started_at; });
  return out;
}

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
  if (!notes) {
    logger(kStorageTarget)->warn("[recordings] notes checkpoint unavailable: {}", notes.error());
  } else if (*notes) {
    meta->notes = std::move(**notes);
  }
  if (meta->duration_seconds == 0.0) meta->duration_seconds = recording_wav_duration(dir, *meta);
  if (!(meta->duration_seconds > 0.0)) return std::nullopt;
  return std::move(*meta);
}

Result<RecordingMeta> RecordingStore::load_recording(std::string_view session_id) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  repair_recording_headers();
  auto meta = load_recording_meta(*dir);
  if (!meta) return meta;
  auto notes = read_recording_notes(*dir);
  if (!notes) return pass(notes);
  if (*notes) meta->notes = std::move(**notes);
  if (meta->duration_seconds == 0.0) meta->duration_seconds = recording_wav_duration(*dir, *meta);
  return meta;
}

std::optional<fs::path> RecordingStore::recording_audio_path(std::string_view session_id, const RecordingMeta& meta) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return std::nullopt;
  repair_recording_headers();
  return find_recording_audio(*dir, meta);
}

std::optional<fs::path> RecordingStore::find_recording_audio(const fs::path& session_dir, const RecordingMeta& meta) {
  // A stored path is honoured only inside the recording's own folder; otherwise only its file
  // name is looked for there, so meta.json cannot point an upload or a reveal elsewhere.
  auto usable = [&](const fs::path& p) { return regular_file_at(p) && lies_inside(session_dir, p); };
  for (const auto* candidate : {&meta.mixed_path, &meta.mic_path, &meta.system_path}) {
    if (!*candidate || (*candidate)->empty()) continue;
    const fs::path& p = **candidate;
    // "/x/y" is relative on Windows (it has no drive) but not inside the folder: it takes the
    // file-name road below, as on Linux.
    if (!p.has_root_path() && !has_dot_dot(p)) {
      if (usable(session_dir / p)) return session_dir / p;
      continue;
    }
    if (p.is_absolute() && usable(p)) return p;
    fs::path name = p.filename();
    if (!name.empty() && name != "." && name != ".." && usable(session_dir / name)) return session_dir / name;
  }
  return std::nullopt;
}

std::vector<std::string> RecordingStore::select_pending_automatic_uploads(std::vector<RecordingMeta> recordings,
                                                                          const RecordingOwner& account,
                                                                          const FinalizationRegistry& registry,
                                                                          RecordingSessionSlot& slot) {
  std::vector<std::string> out;
  for (auto& r : recordings) {
    if (!r.owner || !(*r.owner == account)) continue;
    if (!has_automatic_upload_marker(r.session_id)) continue;
    if (registry.is_finalization_running(r.session_id)) continue;
    if (slot.is_recording_busy()) {
      auto current = slot.read_recording_session();
      if (current && current->session_id == r.session_id) continue;
    }
    out.push_back(std::move(r.session_id));
  }
  return out;
}

std::size_t RecordingStore::sweep_recording_retention(std::span<const std::string> skip) {
  auto dir = recordings_dir();
  if (!dir) return 0;
  const auto now = clock_.wall_now();
  std::size_t removed = 0;
  std::size_t temporary = 0;
  std::vector<fs::path> entries;
  for_each_entry(*dir, [&](const fs::path& path) { entries.push_back(path); });
  for (const auto& folder : entries) {
    std::error_code ec;
    auto status = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(status)) continue;
    const std::string name = folder.filename().string();
    if (!sj::is_valid_utf8(name)) continue;
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;

    for_each_entry(folder, [&](const fs::path& path) {
      const std::string item = path.filename().string();
      if (!sj::is_valid_utf8(item) || item.size() < 8 || !item.ends_with(".tmp")) return;
      const std::string wav = item.substr(0, item.size() - 4);
      if (!wav.ends_with(".wav") || !regular_file_at(folder / wav)) return;
      if (::unlink(path.c_str()) == 0) ++temporary;
    });

    auto text = persist::read_file(folder / kMetaFile, kMaxMetaBytes);
    if (!text) continue;
    auto meta = decode_recording_meta(*text);
    if (!meta) continue;
    if (meta->format > 1 || meta->session_id != name || !meta->uploaded_meeting_id) continue;
    if (meta->realtime && !meta->realtime->audio_complete) continue;
    std::optional<Clock::WallTime> reference = meta->uploaded_at;
    if (!reference) reference = modification_time(folder / kMetaFile);
    if (!reference || *reference > now) continue;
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

Result<void> RecordingStore::reset_recording_folder_sync(std::string_view session_id) {
  auto sel = load_recording_folder(session_id);
  if (!sel) return pass(sel);
  if (!*sel || !(*sel)->synced) return {};
  (*sel)->synced = false;
  return save_recording_folder(session_id, **sel);
}

// ---- Recovery link ----

Result<void> RecordingStore::update_meta(std::string_view session_id,
                                         const std::function<Result<void>(RecordingMeta&)>& change) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  auto meta = load_recording_meta(*dir);
  if (!meta) return pass(meta);
  if (auto r = change(*meta); !r) return r;
  return save_recording_meta(*dir, *meta);
}

Result<void> RecordingStore::save_recording_recovery_link(std::string_view session_id, RealtimeRecording link) {
  return update_meta(session_id, [&](RecordingMeta& m) -> Result<void> {
    m.realtime = std::move(link);
    return {};
  });
}

Result<void> RecordingStore::save_live_stream_checkpoint(std::string_view session_id,
                                                         std::vector<std::pair<std::uint32_t, std::uint32_t>> missing,
                                                         std::uint32_t chunk_total, bool fallback) {
  return update_meta(session_id, [&](RecordingMeta& m) -> Result<void> {
    if (!m.realtime) return fail(std::string(kRecoveryLinkMissing));
    m.realtime->stream_complete = missing.empty();
    m.realtime->missing_chunks = std::move(missing);
    m.realtime->chunk_total = chunk_total;
    m.realtime->fallback_mode = fallback;
    return {};
  });
}

Result<void> RecordingStore::save_audio_upload_checkpoint(std::string_view session_id,
                                                          std::optional<std::string> notebook_id) {
  return update_meta(session_id, [&](RecordingMeta& m) -> Result<void> {
    if (!m.realtime) return fail(std::string(kRecoveryLinkMissing));
    if (notebook_id) m.realtime->notebook_id = std::move(notebook_id);
    m.realtime->audio_complete = true;
    return {};
  });
}

Result<void> RecordingStore::clear_missing_audio_batch(std::string_view session_id, std::uint32_t chunk_index) {
  return update_meta(session_id, [&](RecordingMeta& m) -> Result<void> {
    if (!m.realtime) return fail(std::string(kRecoveryLinkMissing));
    std::erase_if(m.realtime->missing_chunks, [&](const auto& pair) { return pair.first == chunk_index; });
    m.realtime->stream_complete = m.realtime->missing_chunks.empty();
    return {};
  });
}

Result<void> RecordingStore::set_recording_owner(std::string_view session_id, const RecordingOwner& owner) {
  return update_meta(session_id, [&](RecordingMeta& m) -> Result<void> {
    m.owner = owner;
    return {};
  });
}

Result<std::string> RecordingStore::assign_client_recording_id(std::string_view session_id) {
  auto id = new_client_recording_id();
  if (!id) return pass(id);
  auto r = update_meta(session_id, [&](RecordingMeta& m) -> Result<void> {
    m.realtime.reset();
    m.client_recording_id = *id;
    return {};
  });
  if (!r) return pass(r);
  return id;
}

Result<std::string> RecordingStore::new_client_recording_id() {
  std::uint64_t counter, k0, k1;
  {
    if (!id_keys_ready_) return fail(std::string(kIdUnavailable));
    std::lock_guard lock(id_mutex_);
    counter = id_counter_++;
    k0 = id_k0_++;
    k1 = id_k1_;
  }
  auto since = clock_.wall_now().time_since_epoch();
  unsigned __int128 nanos = 0;
  if (since.count() > 0) {
    nanos = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  }
  unsigned char message[32];
  for (int i = 0; i < 8; ++i) message[i] = static_cast<unsigned char>(counter >> (8 * i));
  for (int i = 0; i < 16; ++i) message[8 + i] = static_cast<unsigned char>(nanos >> (8 * i));
  unsigned char bytes[16];
  for (std::uint64_t selector = 0; selector < 2; ++selector) {
    for (int i = 0; i < 8; ++i) message[24 + i] = static_cast<unsigned char>(selector >> (8 * i));
    auto h = siphash13(crypto_library_, k0, k1, message, sizeof message);
    if (!h) return fail(std::string(kIdUnavailable));
    for (int i = 0; i < 8; ++i) bytes[selector * 8 + i] = static_cast<unsigned char>(*h >> (8 * i));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", bytes[i]);
  }
  return hex;
}

}  // namespace fenlo::meeting::store
