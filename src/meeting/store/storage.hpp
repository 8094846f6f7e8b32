// The on-disk store of meeting recordings: `recordings/<session id>/` folders in the data folder
// with meta.json, mixed.wav, notes.txt, transcript.txt, folder.json and the automatic-upload
// marker. Every file but mixed.wav is replaced whole and atomically; mixed.wav keeps a valid
// header covering the audio up to its last flush, so a crash loses at most about a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/clock.hpp"
#include "meeting/store/folder_entries.hpp"
#include "meeting/store/recording_list.hpp"
#include "meeting/store/recording_meta.hpp"
#include "meeting/session.hpp"
#include "meeting/store/wav_file.hpp"
#include "base/state_files.hpp"
#include "base/result.hpp"

namespace fenlo::meeting::store {

inline constexpr std::string_view kStorageTarget = "fenlo_lib::meeting::storage";
inline constexpr std::string_view kInvalidSessionId = "invalid recording session id";
inline constexpr std::string_view kRecoveryLinkMissing = "recording recovery link missing";
inline constexpr std::string_view kNotUploadedByThisAccount = "recording has not been uploaded by this account";
inline constexpr std::uint64_t kChunkSamples = 16384;
inline constexpr std::int64_t kRetentionSeconds = 604800;
// Bounds on the text files of a recording folder, read whole on every listing. An eight-hour
// meeting's transcript is about half a megabyte and meta.json holds it with the notes, so these
// sit far above anything the app writes; a larger file is refused instead of stalling the listing.
inline constexpr std::size_t kMaxMetaBytes = 16u << 20;
inline constexpr std::size_t kMaxNotesBytes = 4u << 20;

// What create_recording takes of the recording session.
struct NewRecording {
  std::string session_id;
  Clock::WallTime started_at{};
  std::string notes;
  std::optional<std::string> platform;
  std::optional<std::string> window_title;
  std::optional<std::string> meeting_url;
  std::optional<std::string> calendar_invite_id;
};

// The open recording of one capture pipeline; used by that thread only.
struct RecordingWriter {
  WavWriter wav_writer;
  Clock::Instant last_flush{};
  Clock::Instant last_sync{};
};

struct RecordingFolder {
  std::string id;
  std::string name;
  std::string folder_prefix;
  bool operator==(const RecordingFolder&) const = default;
};

// The content of folder.json.
struct FolderSelection {
  RecordingFolder folder;
  bool synced = false;
  bool operator==(const FolderSelection&) const = default;
};

// One folder of the service's folder tree.
struct Folder {
  std::uint64_t id = 0;
  std::string name;
  std::string folder_prefix;
  bool operator==(const Folder&) const = default;
};

std::string encode_folder_selection(const FolderSelection& selection);
// Strict: all keys required, a key twice refused, unknown keys ignored, array forms accepted.
Result<FolderSelection> decode_folder_selection(std::string_view text);
Result<RecordingFolder> recording_folder_from_json(const nlohmann::json& value);
// The service's folder tree (the answer of GET /asset-tree), read by the same rules; the folders.
Result<std::vector<Folder>> decode_folder_tree(std::string_view text);
std::optional<Folder> find_folder_by_id(std::vector<Folder> folders, std::string_view chosen_id);

// Whether `recording` is listed to `account`: not among `excluded`, and the account's or no one's.
bool listed_for_account(const RecordingMeta& recording, std::span<const std::string> excluded,
                        const RecordingOwner& account);
std::vector<RecordingMeta> filter_recordings_for_account(std::vector<RecordingMeta> recordings,
                                                         std::span<const std::string> excluded,
                                                         const RecordingOwner& account);

class RecordingStore {
 public:
  // `data_folder` is `.fenlo`, or nothing when the profile folder is unknown.
  RecordingStore(std::optional<std::filesystem::path> data_folder, persist::FileWriter& writer, Clock& clock);

  // ---- Folders and metadata ----
  Result<std::filesystem::path> recordings_dir();
  Result<std::filesystem::path> recording_session_dir(std::string_view session_id);
  Result<void> save_recording_meta(const std::filesystem::path& session_dir, const RecordingMeta& meta);
  // Loads meta.json; a missing file is rebuilt from the audio (not written); a damaged file is
  // moved aside (never over an earlier damaged copy), rebuilt with what can be salvaged, and
  // the rebuilt record is saved as the new meta.json.
  Result<RecordingMeta> load_recording_meta(const std::filesystem::path& session_dir);
  std::optional<RecordingMeta> rebuild_recording_meta(const std::filesystem::path& session_dir,
                                                      const std::optional<std::string>& damaged_text);

  // ---- Audio ----
  // Creates the session folder (which must not exist yet) with mixed.wav and the first meta.json.
  Result<RecordingWriter> create_recording(const NewRecording& session, const std::optional<RecordingOwner>& owner);
  Result<void> append_recording_samples(RecordingWriter& writer, std::span<const float> samples);
  Result<void> finalize_recording_wav(RecordingWriter writer);
  void sync_recording_dir(const std::filesystem::path& session_dir);
  void sync_recording_files(std::string_view session_id);
  Result<std::string> read_recording_checkpoint(std::string_view session_id, std::uint32_t first_unit,
                                                std::uint32_t unit_count, std::uint64_t unit_length,
                                                bool zero_fill_allowed);
  double recording_wav_duration(const std::filesystem::path& session_dir, const RecordingMeta& meta);
  // Once per store (the first listing, load or audio path of an upload runs it): brings the
  // header of every recording this run did not create up to the samples its file holds. The
  // number of headers rewritten.
  std::size_t repair_recording_headers();
  // Lists `dir`, logging and skipping an entry that cannot be read; false when `dir` cannot be
  // opened at all.
  bool for_each_entry(const std::filesystem::path& dir, const std::function<void(const std::filesystem::path&)>& visit);

  // ---- Notes, transcript and markers ----
  Result<std::optional<std::string>> read_recording_notes(const std::filesystem::path& session_dir);
  Result<void> save_recording_notes(const std::filesystem::path& session_dir, std::string_view text);
  Result<void> persist_meeting_notes(std::string_view session_id, std::string_view text);
  Result<RecordingMeta> finalize_recording_files(std::string_view session_id,
                                                 const std::optional<std::string>& transcript,
                                                 const std::optional<std::string>& notes);
  Result<void> mark_uploaded(std::string_view session_id, std::string_view meeting_id);
  Result<void> mark_automatic_upload(std::string_view session_id);
  bool has_automatic_upload_marker(std::string_view session_id);
  Result<void> clear_automatic_upload_marker(std::string_view session_id);
  Result<void> complete_automatic_upload(std::string_view session_id, const RecordingOwner& owner);
  Result<void> delete_recording_dir(std::string_view session_id);

  // ---- List and retention ----
  std::vector<RecordingMeta> list_recordings();
  // The same list, answered from the folders kept in memory: only what changed since the last
  // listing is read again (meeting/store/recording_list.hpp).
  std::vector<RecordingMeta> list_kept_recordings() { return kept_list_.list(*this); }
  RecordingList& kept_list() { return kept_list_; }
  std::optional<RecordingMeta> read_recording_entry(const std::filesystem::directory_entry& entry);
  Result<RecordingMeta> load_recording(std::string_view session_id);
  std::optional<std::filesystem::path> recording_audio_path(std::string_view session_id, const RecordingMeta& meta);
  std::optional<std::filesystem::path> find_recording_audio(const std::filesystem::path& session_dir,
                                                            const RecordingMeta& meta);
  std::vector<std::string> select_pending_automatic_uploads(std::vector<RecordingMeta> recordings,
                                                            const RecordingOwner& account,
                                                            const FinalizationRegistry& registry,
                                                            RecordingSessionSlot& slot);
  std::size_t sweep_recording_retention(std::span<const std::string> skip);

  // ---- Folder choice ----
  Result<std::optional<FolderSelection>> load_recording_folder(std::string_view session_id);
  Result<void> save_recording_folder(std::string_view session_id, const FolderSelection& selection);
  Result<void> reset_recording_folder_sync(std::string_view session_id);

  // ---- Recovery link ----
  Result<void> save_recording_recovery_link(std::string_view session_id, RealtimeRecording link);
  Result<void> save_live_stream_checkpoint(std::string_view session_id,
                                           std::vector<std::pair<std::uint32_t, std::uint32_t>> missing,
                                           std::uint32_t chunk_total, bool fallback);
  Result<void> save_audio_upload_checkpoint(std::string_view session_id, std::optional<std::string> notebook_id);
  Result<void> clear_missing_audio_batch(std::string_view session_id, std::uint32_t chunk_index);
  Result<void> set_recording_owner(std::string_view session_id, const RecordingOwner& owner);
  Result<std::string> assign_client_recording_id(std::string_view session_id);
  // Fails when the random keys or the keyed hash are unavailable, never hands out a fixed id.
  Result<std::string> new_client_recording_id();
  // The OpenSSL library context ids are hashed in (the default one unless replaced); tests hand
  // in one without providers to see the failure.
  void use_crypto_library(OSSL_LIB_CTX* library) { crypto_library_ = library; }
  // Where folder listings come from (the system's unless replaced; tests fail one entry).
  void use_folder_listing(FolderListingFactory listing) { folder_listing_ = std::move(listing); }

 private:
  Result<void> update_meta(std::string_view session_id, const std::function<Result<void>(RecordingMeta&)>& change);
  Result<void> write_state(const std::filesystem::path& path, std::string_view bytes, bool sync_folder,
                           std::string_view what);

  std::optional<std::filesystem::path> data_folder_;
  persist::FileWriter& writer_;
  Clock& clock_;
  // Serialises notes edits with the settling of notes at stop.
  std::mutex notes_lock_;
  // Recordings whose latest notes edit could not be written: their notes in memory are newer.
  std::set<std::string, std::less<>> stale_notes_;
  std::mutex id_mutex_;
  std::uint64_t id_counter_ = 0;
  std::uint64_t id_k0_ = 0;
  std::uint64_t id_k1_ = 0;
  bool id_keys_ready_ = false;
  OSSL_LIB_CTX* crypto_library_ = nullptr;
  FolderListingFactory folder_listing_;
  // Guards the one header repair against a recording that starts meanwhile.
  std::mutex repair_mutex_;
  bool headers_repaired_ = false;
  std::set<std::string, std::less<>> written_here_;  // sessions whose audio a pipeline of this run writes
  RecordingList kept_list_;
};

}  // namespace fenlo::meeting::store
