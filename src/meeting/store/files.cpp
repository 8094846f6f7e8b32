// The files of one recording folder: meta.json (saved, loaded, rebuilt when damaged), mixed.wav
// (created, appended, finalized, read back as checkpoints, repaired after a crash), notes.txt,
// transcript.txt, the automatic-upload marker and the recovery link kept in meta.json.
#include "meeting/store/storage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "meeting/store/layout.hpp"

namespace fenlo::meeting::store {
namespace fs = std::filesystem;
namespace sj = fenlo::strict_json;

namespace {

// Given both when the byte count exceeds what a string can hold and when allocating the buffer
// throws.
constexpr std::string_view kCheckpointTooLarge = "recording checkpoint is too large to read";

}  // namespace

// ---- Store ------------------------------------------------------------------------------------

Result<void> RecordingStore::write_state(const fs::path& path, std::string_view bytes, bool sync_folder,
                                         std::string_view what) {
  auto r = writer_.write_file_atomically(path, bytes, sync_folder);
  // Every file of a recording folder is written here: the kept listing reads the folder again.
  kept_list_.forget(folder_name(path.parent_path()));
  // The kept listing is dropped before the result is looked at, so a failed write also makes the
  // next listing read the folder afresh.
  if (!r) return fail(fmt::format("{}: {}", what, os_text(r.error())));
  return {};
}

// Encoding comes first, so metadata that cannot be encoded leaves the stored meta.json untouched.
Result<void> RecordingStore::save_recording_meta(const fs::path& session_dir, const RecordingMeta& meta) {
  auto text = encode_recording_meta(meta);
  if (!text) return fail(fmt::format("serialize recording: {}", text.error()));
  return write_state(session_dir / kMetaFile, *text, true, "save recording metadata");
}

// Three ways out besides a clean read: a missing file is rebuilt in memory only, an unreadable one
// is reported, and one that reads but does not decode is set aside, rebuilt from its own text and
// the audio, and saved again.
Result<RecordingMeta> RecordingStore::load_recording_meta(const fs::path& session_dir) {
  const fs::path path = session_dir / kMetaFile;
  auto text = persist::read_file(path, kMaxMetaBytes);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      // Nothing is written here, so each load rebuilds until some caller saves the metadata. A
      // folder without audio has nothing to rebuild from and is reported as not found.
      auto rebuilt = rebuild_recording_meta(session_dir, std::nullopt);
      if (!rebuilt) return fail("failed to read meta.json: not found");
      return std::move(*rebuilt);
    }
    // Other read errors say nothing about the contents, so the file is neither moved aside nor
    // replaced.
    return fail(fmt::format("failed to read meta.json: {}", os_text(text.error())));
  }
  auto meta = decode_recording_meta(*text);
  if (meta) return std::move(*meta);

  auto log = logger(kStorageTarget);
  log->warn("[recordings] recording metadata unreadable; rebuilding from audio");
  // The damaged file is kept under a name no earlier damaged copy holds, then replaced by what
  // could be salvaged, so the owner, the live-session link and the uploaded id survive.
  bool moved = false;
  // Only a name already taken leads to the next try. With the plain name and "-2" in use, the
  // third pass tries "-3"; any other rename error ends the search with moved still false.
  for (int copy = 1; copy <= 1000 && !moved; ++copy) {
    fs::path aside = session_dir / (copy == 1 ? std::string(kUnreadableMeta) : fmt::format("{}-{}", kUnreadableMeta, copy));
    std::error_code ec = persist::rename_no_replace(path, aside);
    if (!ec) moved = true;
    else if (ec != std::errc::file_exists) break;
  }
  // The text read earlier is passed on, because by now the file itself may carry another name.
  auto rebuilt = rebuild_recording_meta(session_dir, *text);
  if (!rebuilt) return fail(fmt::format("failed to parse meta.json: {}", meta.error()));
  // Saving goes to the same path, so it is done only once the damaged file is out of the way;
  // otherwise its one copy would be overwritten. A failed save is just logged, and the caller
  // still gets the rebuilt metadata.
  if (moved) {
    if (auto saved = save_recording_meta(session_dir, *rebuilt); !saved) {
      log->warn("[recordings] could not save rebuilt recording metadata: {}", saved.error());
    }
  }
  return std::move(*rebuilt);
}

// Works from the folder name and the first audio file found, plus whatever the damaged text still
// yields. Returns nothing when the name is unusable or there is no audio.
std::optional<RecordingMeta> RecordingStore::rebuild_recording_meta(const fs::path& session_dir,
                                                                    const std::optional<std::string>& damaged_text) {
  const std::string name = folder_name(session_dir);
  // The name goes into metadata that is later encoded as JSON, which needs valid UTF-8.
  if (name.empty() || !sj::is_valid_utf8(name)) return std::nullopt;
  std::optional<std::string> audio;
  // The order is a preference: the mix wins over the single tracks, and only the first file
  // present is passed on.
  for (const char* candidate : {"mixed.wav", "mic.wav", "system.wav"}) {
    if (regular_file_at(session_dir / candidate)) {
      audio = candidate;
      break;
    }
  }
  if (!audio) return std::nullopt;
  // If the creation time cannot be read, the clock's default time value stands in for it.
  return salvage_recording_meta(name, *audio, creation_time(session_dir / *audio).value_or(Clock::WallTime{}),
                                damaged_text);
}

// ---- Audio ----

namespace {

// Whether a session folder holds nothing but what notes edits and the upload marker write before
// a recording starts (no audio, no metadata, nothing else).
bool holds_only_early_writes(const fs::path& dir) {
  std::error_code ec;
  // The status of the entry itself is asked for, so a symbolic link to a directory does not pass
  // as a session folder.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Both tests must hold: a link or a directory named like the notes file still makes the folder
    // unfit for adoption. An empty folder passes.
    if ((name != kNotesFile && name != kAutomaticUploadFile) ||
        !fs::is_regular_file(it->symlink_status(ec))) {
      return false;
    }
  }
  // A listing error ends the loop just as the last entry does; only the error code tells them
  // apart, and a folder that could not be read through is refused.
  return !ec;
}

}  // namespace

// The order matters: the id is checked and claimed, then the folder is made, then the audio file,
// then meta.json, and last the folder itself is synced. A failure returns at once and leaves the
// earlier steps in place.
Result<RecordingWriter> RecordingStore::create_recording(const NewRecording& session,
                                                         const std::optional<RecordingOwner>& owner) {
  if (!is_recording_session_id(session.session_id)) return fail(std::string(kInvalidSessionId));
  auto dir = recording_session_dir(session.session_id);
  if (!dir) return pass(dir);
  {
    // From here on this folder's audio is a pipeline's: the header repair leaves it alone.
    std::lock_guard lock(repair_mutex_);
    // The repair holds the same mutex for its whole sweep, so it either finishes before this claim
    // or sees the id and skips the folder. The claim stays even when a later step fails.
    written_here_.emplace(session.session_id);
  }
  // Created exclusively: an existing recording folder is never reused or overwritten. A notes edit
  // or the upload marker may have created it first; a folder holding only those is adopted.
  if (::mkdir(dir->c_str(), 0755) != 0) {
    // The text is taken now because looking through the folder below can overwrite errno.
    const std::string reason = errno_text();
    // Only an existing folder that holds nothing but early writes falls through to the audio step;
    // every other failure ends the start.
    if (errno != EEXIST || !holds_only_early_writes(*dir)) {
      return fail(fmt::format("create recording directory: {}", reason));
    }
  }
  auto wav = WavWriter::create(*dir / kMixedFile);
  if (!wav) return fail(fmt::format("create recording WAV: {}", wav.error()));
  // The audio file is flushed and synced before meta.json is written, so the metadata never names
  // a file that has yet to reach the disk.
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
  // Stored as a bare file name, which find_recording_audio joins to the session folder, so the
  // recording still resolves if its folder moves.
  meta.mixed_path = fs::path(kMixedFile);
  meta.notes = session.notes;
  if (auto r = save_recording_meta(*dir, meta); !r) return pass(r);
  sync_recording_dir(*dir);
  // Both timers start from the same instant: the first flush is due one second from here, the
  // first sync fifteen.
  const auto now = clock_.now();
  return RecordingWriter{std::move(*wav), now, now};
}

// Converts and writes through a fixed stack buffer, so the size of the input causes no allocation
// here: 2500 samples go out as 1024, 1024 and 452. If a write fails, the blocks before it are
// already with the writer.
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
  // The time is read once, after all blocks are written. Flushing and syncing happen only on an
  // append, even an empty one; while no call comes, nothing is flushed.
  const auto now = clock_.now();
  // Counted from the last flush, not on a fixed grid: a flush at 1.1 s makes the next one due at
  // 2.1 s.
  if (now - writer.last_flush >= std::chrono::seconds(1)) {
    if (auto r = writer.wav_writer.flush(); !r) return fail(fmt::format("flush recording WAV: {}", r.error()));
    writer.last_flush = now;
  }
  // Syncing is costlier than flushing and so rarer. It comes after the flush, so when both are due
  // the sync covers the bytes just flushed.
  if (now - writer.last_sync >= std::chrono::seconds(15)) {
    if (auto r = writer.wav_writer.file()->sync(); !r) return fail(fmt::format("sync recording WAV: {}", r.error()));
    writer.last_sync = now;
  }
  return {};
}

// Takes the writer by value: the caller gives it up, and no samples can be appended through it
// afterwards. The flush must precede the sync, or the last samples would miss it.
Result<void> RecordingStore::finalize_recording_wav(RecordingWriter writer) {
  if (auto r = writer.wav_writer.flush(); !r) return fail(fmt::format("finalize recording WAV: {}", r.error()));
  auto file = writer.wav_writer.file();
  if (auto r = file->sync(); !r) return fail(fmt::format("sync recording WAV: {}", r.error()));
  return {};
}

// Does its work once in the life of the store; later calls return 0. Callers arriving during the
// sweep wait on the mutex, so they go on to read audio only after it is done. The result counts
// files, not folders: a folder with two repaired tracks adds 2.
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
    // Ids claimed by create_recording are skipped, since a live writer may be changing that
    // header.
    if (written_here_.contains(name)) return;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    for (const char* audio : {kMixedFile, "mic.wav", "system.wav"}) {
      const fs::path path = folder / audio;
      if (!regular_file_at(path)) continue;
      // Three outcomes: an error is logged and the sweep goes on, true means the header was
      // changed, false means there was nothing to change.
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

// Returns raw 16-bit mono samples, exactly 2 * unit_length * unit_count bytes, starting at sample
// unit_length * first_unit. With zero_fill_allowed, a shortage smaller than one unit is made up
// with silence; a larger one is an error.
Result<std::string> RecordingStore::read_recording_checkpoint(std::string_view session_id, std::uint32_t first_unit,
                                                              std::uint32_t unit_count, std::uint64_t unit_length,
                                                              bool zero_fill_allowed) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  int fd = ::open((*dir / kMixedFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open recording checkpoint: {}", errno_text()));
  // Closes the descriptor on every way out, including the early error returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto info = read_wav_info(fd);
  if (!info) return fail(fmt::format("open recording checkpoint: {}", info.error()));
  // The arithmetic below takes one sample as two bytes and one channel, so another layout would
  // give wrong offsets.
  if (info->channels != 1 || info->sample_rate != 16000 || info->bits_per_sample != 16) {
    return fail("recording checkpoint has an unexpected format");
  }
  // Only samples both stated by the header and present in the file: a file cut short must not
  // read back as silence.
  const std::uint64_t available = info->readable_data_bytes() / 2;
  // A 64-bit length times a 32-bit count needs at most 96 bits, so these products cannot wrap and
  // the comparisons below hold even for absurd input.
  const unsigned __int128 start128 = static_cast<unsigned __int128>(unit_length) * first_unit;
  const unsigned __int128 wanted128 = static_cast<unsigned __int128>(unit_length) * unit_count;
  const unsigned __int128 have128 = start128 >= available ? 0 : available - start128;
  // Take units of 16000 samples, first_unit 2 and unit_count 2: start and wanted are both 32000.
  // With 50000 samples available, 18000 are there and 14000 are short, less than a unit, so
  // filling is possible. With 48000 the shortage is exactly 16000 and the read fails, so no unit
  // is ever made wholly of silence.
  if (have128 < wanted128 && !(zero_fill_allowed && wanted128 - have128 < unit_length)) {
    return fail("recording checkpoint does not contain the requested audio");
  }
  // A unit length from a damaged checkpoint can ask for more bytes than memory holds, or than
  // 64 bits count: refuse it rather than wrap the buffer size.
  std::string out;
  const unsigned __int128 bytes128 = 2 * wanted128;
  if (bytes128 > out.max_size()) return fail(std::string(kCheckpointTooLarge));
  try {
    // Zeroing the whole buffer first is what supplies the fill: bytes the read loop does not reach
    // stay silent.
    out.assign(static_cast<std::size_t>(bytes128), '\0');
  } catch (const std::exception&) {
    return fail(std::string(kCheckpointTooLarge));
  }
  // Narrowing is harmless by now: wanted passed the size check, and a request for at least one
  // sample got this far only if start lies below available. A request for no samples reads
  // nothing, whatever start becomes.
  const auto start = static_cast<std::uint64_t>(start128);
  const auto wanted = static_cast<std::uint64_t>(wanted128);
  const auto have = static_cast<std::uint64_t>(have128);
  if (start < available) {
    std::uint64_t to_read = 2 * std::min(wanted, have);
    std::uint64_t done = 0;
    // Two bytes per sample past the start of the data: sample 32000 with data at byte 44 lies at
    // byte 64044.
    off_t offset = static_cast<off_t>(info->data_offset + 2 * start);
    while (done < to_read) {
      // pread may return fewer bytes than asked for, so each pass continues from what is done, and
      // an interrupted call is simply repeated.
      ssize_t n = ::pread(fd, out.data() + done, to_read - done, offset + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("read recording checkpoint: {}", errno_text()));
      }
      // End of file: without this exit the loop would ask for the same bytes forever.
      if (n == 0) break;
      done += static_cast<std::uint64_t>(n);
    }
    // A half sample at the end of the data is not a sample: zero it like the rest.
    if (done % 2 == 1) out[done - 1] = '\0';
  }
  return out;
}

// Answers 0.0 when there is no usable audio file or its header cannot be used; load_recording
// takes a stored 0.0 as a reason to measure again.
double RecordingStore::recording_wav_duration(const fs::path& session_dir, const RecordingMeta& meta) {
  auto path = find_recording_audio(session_dir, meta);
  if (!path) return 0.0;
  auto info = read_wav_info(*path);
  if (!info || info->channels == 0) return 0.0;
  // Rounded up to whole bytes: 12 bits take 2 bytes. Zero bits give 0 and must leave before the
  // divisions below.
  const std::uint64_t bytes_per_sample = (info->bits_per_sample + 7) / 8;
  if (bytes_per_sample == 0) return 0.0;
  const std::uint64_t samples = info->data_size / bytes_per_sample;
  // What the header states, but never more than the file holds.
  std::uint64_t frames = info->readable_data_bytes() / info->frame_bytes();
  // Fewer samples than channels means the header does not state even one whole frame.
  if (samples < info->channels && info->bits_per_sample >= 8) {
    // A header never rewritten after data was written: trust the file's length.
    std::uint64_t body = info->file_size > 44 ? info->file_size - 44 : 0;
    // For a mono 16-bit file of 32044 bytes the body is 32000 bytes, giving 16000 frames, or one
    // second at 16000 Hz.
    frames = body / (info->channels * bytes_per_sample);
  }
  // A rate of zero is replaced by 1 to avoid dividing by zero.
  const double rate = info->sample_rate == 0 ? 1.0 : static_cast<double>(info->sample_rate);
  return static_cast<double>(frames) / rate;
}

// ---- Notes, transcript and markers ----

Result<std::optional<std::string>> RecordingStore::read_recording_notes(const fs::path& session_dir) {
  auto text = persist::read_file(session_dir / kNotesFile, kMaxNotesBytes);
  if (!text) {
    // No notes file is not an error and differs from an empty one, which comes back as an empty
    // string.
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
  // finalize_recording_files takes the same lock around its choice of notes, so an edit cannot
  // land between its read and its write.
  std::lock_guard lock(notes_lock_);
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  std::error_code ec;
  // Notes can be edited before the recording starts, when the folder may not exist yet;
  // create_recording later adopts a folder made this way.
  fs::create_directories(*dir, ec);
  if (ec) return fail(fmt::format("create notes directory: {}", os_text(ec)));
  auto saved = save_recording_notes(*dir, text);
  if (!saved) {
    // Remembers that notes.txt lags behind the notes in memory, which reverses the preference in
    // finalize_recording_files. The next successful save lifts the mark.
    stale_notes_.emplace(session_id);
    return saved;
  }
  if (auto it = stale_notes_.find(session_id); it != stale_notes_.end()) stale_notes_.erase(it);
  return {};
}

// Gathers transcript, notes and duration and saves meta.json last, so an error on the way leaves
// the stored metadata without a half-made result.
Result<RecordingMeta> RecordingStore::finalize_recording_files(std::string_view session_id,
                                                               const std::optional<std::string>& transcript,
                                                               const std::optional<std::string>& notes) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  auto meta = load_recording_meta(*dir);
  if (!meta) return meta;
  // An empty transcript creates no file, though it is still recorded as empty in the metadata
  // below.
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
      // Without a stale mark notes.txt wins over the notes passed in, even when it is empty; those
      // are used, and written out, only if the file does not exist.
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
  // Measured from the file on disk, so finalize_recording_wav belongs before this call.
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
  // The file is empty because its presence alone is the mark; the folder is synced so that the new
  // name lasts through a crash.
  return write_state(*dir / kAutomaticUploadFile, "", true, "save automatic upload");
}

bool RecordingStore::has_automatic_upload_marker(std::string_view session_id) {
  auto dir = recording_session_dir(session_id);
  return dir && regular_file_at(*dir / kAutomaticUploadFile);
}

Result<void> RecordingStore::clear_automatic_upload_marker(std::string_view session_id) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  // A marker that is already gone counts as cleared, so the call can be repeated.
  if (::unlink((*dir / kAutomaticUploadFile).c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("complete automatic upload: {}", errno_text()));
  }
  return {};
}

Result<void> RecordingStore::complete_automatic_upload(std::string_view session_id, const RecordingOwner& owner) {
  auto rec = load_recording(session_id);
  if (!rec) return pass(rec);
  // The marker goes only when the recording has this owner and an uploaded id; a recording without
  // an owner is refused and keeps its marker.
  if (rec->owner && *rec->owner == owner && rec->uploaded_meeting_id) return clear_automatic_upload_marker(session_id);
  return fail(std::string(kNotUploadedByThisAccount));
}

Result<RecordingMeta> RecordingStore::load_recording(std::string_view session_id) {
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  // Must come before the duration is measured, which relies on the header.
  repair_recording_headers();
  auto meta = load_recording_meta(*dir);
  if (!meta) return meta;
  auto notes = read_recording_notes(*dir);
  if (!notes) return pass(notes);
  // notes.txt is newer than the copy in meta.json whenever it exists; without it the copy stands.
  if (*notes) meta->notes = std::move(**notes);
  // Filled in for the caller only; nothing is saved here.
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
  // Tried in order of preference, the mix first; the first path that leads to a regular file
  // inside the folder wins.
  for (const auto* candidate : {&meta.mixed_path, &meta.mic_path, &meta.system_path}) {
    if (!*candidate || (*candidate)->empty()) continue;
    const fs::path& p = **candidate;
    // "/x/y" is relative on Windows (it has no drive) but not inside the folder: it takes the
    // file-name road below, as on Linux.
    if (!p.has_root_path() && !has_dot_dot(p)) {
      // A plain relative path gets one chance as it stands; if it fails, the next track is tried,
      // not its bare file name.
      if (usable(session_dir / p)) return session_dir / p;
      continue;
    }
    if (p.is_absolute() && usable(p)) return p;
    // An absolute path from a folder that has since moved still works: /old/place/mixed.wav is
    // looked up as mixed.wav in the present folder.
    fs::path name = p.filename();
    if (!name.empty() && name != "." && name != ".." && usable(session_dir / name)) return session_dir / name;
  }
  return std::nullopt;
}

// ---- Recovery link ----

Result<void> RecordingStore::update_meta(std::string_view session_id,
                                         const std::function<Result<void>(RecordingMeta&)>& change) {
  // Loads, changes and saves the whole record, so the change sees every stored field, including
  // those of a record just rebuilt.
  auto dir = recording_session_dir(session_id);
  if (!dir) return pass(dir);
  auto meta = load_recording_meta(*dir);
  if (!meta) return pass(meta);
  // A refused change returns before the save, leaving the file as it was.
  if (auto r = change(*meta); !r) return r;
  return save_recording_meta(*dir, *meta);
}

Result<void> RecordingStore::save_recording_recovery_link(std::string_view session_id, RealtimeRecording link) {
  return update_meta(session_id, [&](RecordingMeta& m) -> Result<void> {
    // Replaces the whole link, so checkpoint fields from an earlier one do not survive.
    m.realtime = std::move(link);
    return {};
  });
}

Result<void> RecordingStore::save_live_stream_checkpoint(std::string_view session_id,
                                                         std::vector<std::pair<std::uint32_t, std::uint32_t>> missing,
                                                         std::uint32_t chunk_total, bool fallback) {
  return update_meta(session_id, [&](RecordingMeta& m) -> Result<void> {
    if (!m.realtime) return fail(std::string(kRecoveryLinkMissing));
    // Must be read before the move on the next line, since a moved-from list would usually look
    // empty and mark the stream complete.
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
    // Without a new id the stored one is kept, so a later checkpoint cannot erase it.
    if (notebook_id) m.realtime->notebook_id = std::move(notebook_id);
    m.realtime->audio_complete = true;
    return {};
  });
}

Result<void> RecordingStore::clear_missing_audio_batch(std::string_view session_id, std::uint32_t chunk_index) {
  return update_meta(session_id, [&](RecordingMeta& m) -> Result<void> {
    if (!m.realtime) return fail(std::string(kRecoveryLinkMissing));
    // Removes every pair with this first number; if none matches, nothing changes and the call
    // still succeeds.
    std::erase_if(m.realtime->missing_chunks, [&](const auto& pair) { return pair.first == chunk_index; });
    // With 4 and 9 missing, clearing 4 leaves this false and clearing 9 turns it true.
    m.realtime->stream_complete = m.realtime->missing_chunks.empty();
    return {};
  });
}

// Overwrites any earlier owner; complete_automatic_upload compares against the value stored here.
Result<void> RecordingStore::set_recording_owner(std::string_view session_id, const RecordingOwner& owner) {
  return update_meta(session_id, [&](RecordingMeta& m) -> Result<void> {
    m.owner = owner;
    return {};
  });
}

}  // namespace fenlo::meeting::store
