// The metadata record of one meeting recording (`meta.json`) and its exact JSON forms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "api/connection.hpp"
#include "base/result.hpp"

namespace fenlo::meeting::store {

using ordered_json = nlohmann::ordered_json;
using WallTime = Clock::WallTime;

// The signed-in account that made a recording (the account decoded from a session token).
using RecordingOwner = fenlo::api::RecordingOwner;

// Unknown keys of a stored object, kept with their values and written back in key order.
using ExtraKeys = std::map<std::string, ordered_json>;

// The recovery link to the service's live session of a recording.
struct RealtimeRecording {
  std::string session_id;
  std::string meeting_id;
  std::string api_base;
  std::optional<std::string> notebook_id;
  bool audio_complete = false;
  bool stream_complete = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> missing_chunks;  // (first chunk, chunk count)
  std::uint32_t chunk_total = 0;
  bool fallback_mode = false;
  ExtraKeys extra;
  bool operator==(const RealtimeRecording&) const = default;
};

struct RecordingMeta {
  std::uint32_t format = 0;
  std::string session_id;
  std::optional<RecordingOwner> owner;
  WallTime started_at{};
  double duration_seconds = 0.0;
  std::optional<std::string> platform;
  std::optional<std::string> window_title;
  std::optional<std::string> meeting_url;
  std::optional<std::string> calendar_invite_id;
  std::optional<std::filesystem::path> mic_path;
  std::optional<std::filesystem::path> system_path;
  std::optional<std::filesystem::path> mixed_path;
  std::optional<std::string> transcript;
  std::optional<std::string> notes;
  std::optional<std::string> uploaded_meeting_id;
  std::optional<WallTime> uploaded_at;
  std::optional<std::string> client_recording_id;
  std::optional<RealtimeRecording> realtime;
  ExtraKeys extra;
  bool operator==(const RecordingMeta&) const = default;
};

// Reads `meta.json` text strictly: one object, known keys typed, a known key twice refused,
// required keys session_id, started_at, duration_seconds; unknown keys kept in `extra`.
// Errors end with " at line L column C".
Result<RecordingMeta> decode_recording_meta(std::string_view text);

// The record as a JSON value: all 18 keys in order, nulls written, `extra` after `realtime`.
// Fails with "path contains invalid UTF-8 characters" or
// "SystemTime must be later than UNIX_EPOCH".
Result<ordered_json> recording_meta_to_json(const RecordingMeta& meta);
// The pretty text written to meta.json (two-space indent, no final newline).
Result<std::string> encode_recording_meta(const RecordingMeta& meta);
// The compact text used in the recording lists sent to the web interface.
Result<std::string> encode_recording_meta_compact(const RecordingMeta& meta);

// Lenient readers used to salvage fields of a damaged file (value of the wrong type: nothing).
std::optional<RecordingOwner> owner_from_value(const nlohmann::json& value);
std::optional<WallTime> time_from_value(const nlohmann::json& value);
std::optional<RealtimeRecording> realtime_from_value(const nlohmann::json& value);

// What a damaged meta.json still tells: the fields that read leniently, unknown members shallow
// enough to read back, the start (or `fallback_start`), the audio file found in the folder.
RecordingMeta salvage_recording_meta(std::string session_id, std::string_view audio_file,
                                     WallTime fallback_start, const std::optional<std::string>& damaged_text);

// The 18 keys of the record, in written order.
extern const std::string_view kRecordingMetaKeys[18];

}  // namespace fenlo::meeting::store
