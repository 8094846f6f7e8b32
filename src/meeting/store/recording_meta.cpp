/*
 * Converts recording metadata between JSON text and RecordingMeta, and rebuilds a record from
 * damaged text. Decoding turns the text into a tree of Values, which read_meta and its helpers
 * turn into typed fields, stopping at the first error. Encoding goes through
 * recording_meta_to_json, which fails on a time before the epoch or a path that is not UTF-8. Keys
 * outside the known tables go into an extra map and are written after the known ones, so decoding
 * and encoding again keeps them. salvage_recording_meta uses the same owner, time and realtime
 * readers but drops what they reject.
 */
#include "meeting/store/recording_meta.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/strict_json.hpp"

namespace fenlo::meeting::store {
namespace sj = fenlo::strict_json;
using sj::Read;
using sj::Value;

// The position of a key is its field number: read_meta_field switches on it and read_meta picks
// the required fields by it, so adding or moving a key means changing both. The salvage code also
// uses the table to tell known keys from unknown ones.
const std::string_view kRecordingMetaKeys[18] = {
    "format",     "session_id",  "owner",      "started_at", "duration_seconds",    "platform",
    "window_title", "meeting_url", "calendar_invite_id", "mic_path", "system_path", "mixed_path",
    "transcript", "notes",       "uploaded_meeting_id", "uploaded_at", "client_recording_id", "realtime"};

namespace {

// Numbered for the switch in read_realtime, which requires the first three, so their place at the
// front matters.
constexpr std::string_view kRealtimeKeys[9] = {"session_id",    "meeting_id",      "api_base",
                                               "notebook_id",   "audio_complete",  "stream_complete",
                                               "missing_chunks", "chunk_total",    "fallback_mode"};
constexpr std::string_view kOwnerKeys[4] = {"user_id", "workspace_id", "tenant_id", "backend_public_url"};
constexpr std::string_view kTimeKeys[2] = {"secs_since_epoch", "nanos_since_epoch"};

// Carries the error of one Read type over to another, so a failed inner read can be returned from
// a function with a different result type.
template <typename T>
std::unexpected<sj::Error> err(const Read<T>& r) {
  return std::unexpected(r.error());
}
std::unexpected<sj::Error> err(sj::Error e) { return std::unexpected(std::move(e)); }

// Unknown keys keep the value of their last occurrence, nested duplicates included.
ordered_json lenient_json(const Value& v) {
  switch (v.kind) {
    case sj::Kind::Null: return nullptr;
    case sj::Kind::Boolean: return v.boolean;
    case sj::Kind::Integer: return v.integer;
    case sj::Kind::Unsigned: return v.unsigned_integer;
    case sj::Kind::Float: return v.number;
    case sj::Kind::String: return v.string;
    case sj::Kind::Array: {
      ordered_json out = ordered_json::array();
      for (const auto& item : v.items) out.push_back(lenient_json(item));
      return out;
    }
    case sj::Kind::Object: {
      ordered_json out = ordered_json::object();
      // Assigning by key replaces an earlier value but keeps its place: {"a":1,"b":2,"a":3}
      // becomes a with 3, then b with 2.
      for (std::size_t i = 0; i < v.members.size(); ++i) out[v.members[i].key] = lenient_json(v.items[i]);
      return out;
    }
  }
  return nullptr;
}

Read<std::optional<std::string>> read_opt_string(const Value& v) {
  return sj::read_optional<std::string>(v, sj::read_string);
}

// Accepts an object with the two keys in either order, or the array [secs, nanos]. Both parts are
// required, and an unknown or repeated key is an error.
Read<WallTime> read_time(const Value& v) {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  if (v.kind == sj::Kind::Object) {
    bool seen[2] = {false, false};
    for (std::size_t i = 0; i < v.members.size(); ++i) {
      const auto& m = v.members[i];
      int field = m.key == kTimeKeys[0] ? 0 : m.key == kTimeKeys[1] ? 1 : -1;
      if (field < 0) {
        return err(sj::Error{fmt::format("unknown field `{}`, expected `secs_since_epoch` or `nanos_since_epoch`", m.key),
                             m.key_end});
      }
      if (seen[field]) return err(sj::duplicate_field(m, kTimeKeys[field]));
      seen[field] = true;
      if (field == 0) {
        auto r = sj::read_u64(v.items[i]);
        if (!r) return err(r);
        secs = *r;
      } else {
        auto r = sj::read_u32(v.items[i]);
        if (!r) return err(r);
        nanos = *r;
      }
    }
    for (int f = 0; f < 2; ++f) {
      if (!seen[f]) return err(sj::missing_field(v, kTimeKeys[f]));
    }
  } else if (v.kind == sj::Kind::Array) {
    if (v.items.size() != 2) {
      return err(sj::invalid_length(v.items.size(), v.items.size() < 2 ? "struct SystemTime with 2 elements"
                                                                      : "fewer elements in array",
                                    v.end));
    }
    auto s = sj::read_u64(v.items[0]);
    if (!s) return err(s);
    auto n = sj::read_u32(v.items[1]);
    if (!n) return err(n);
    secs = *s;
    nanos = *n;
  } else {
    return err(sj::invalid_type(v, "struct SystemTime"));
  }
  // Nanoseconds may exceed one second: 10 s with 2500000000 ns gives carry 2 and leaves 500000000,
  // so the time is 12.5 s. A 32-bit value carries at most 4.
  const std::uint64_t carry = nanos / 1'000'000'000u;
  nanos %= 1'000'000'000u;
  // The system clock counts signed 64-bit nanoseconds: later instants cannot be held.
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000) - 1;
  // The first test catches a carry that would wrap the unsigned sum; without it a huge secs could
  // wrap to a small number and pass the second test.
  if (secs > std::numeric_limits<std::uint64_t>::max() - carry || secs + carry > kMaxSecs) {
    return err(sj::Error{"overflow deserializing SystemTime", v.end});
  }
  secs += carry;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(secs) +
                                                                 std::chrono::nanoseconds(nanos)));
}

// Reads an owner from an object, or from an array of four in kOwnerKeys order. Both forms go
// through field, so they share one set of type checks, and all four values are required.
Read<RecordingOwner> read_owner(const Value& v) {
  RecordingOwner o;
  auto field = [&o](std::size_t f, const Value& x) -> Read<void> {
    switch (f) {
      case 0: {
        auto r = sj::read_i64(x);
        if (!r) return err(r);
        o.user_id = *r;
        return {};
      }
      case 1: {
        auto r = sj::read_i64(x);
        if (!r) return err(r);
        o.workspace_id = *r;
        return {};
      }
      case 2: {
        auto r = sj::read_string(x);
        if (!r) return err(r);
        o.tenant_id = *r;
        return {};
      }
      default: {
        auto r = sj::read_string(x);
        if (!r) return err(r);
        o.backend_public_url = *r;
        return {};
      }
    }
  };
  if (v.kind == sj::Kind::Object) {
    auto seen = sj::read_fields(v, kOwnerKeys, field);
    if (!seen) return err(seen);
    for (std::size_t f = 0; f < 4; ++f) {
      if (!(*seen)[f]) return err(sj::missing_field(v, kOwnerKeys[f]));
    }
    return o;
  }
  if (v.kind == sj::Kind::Array) {
    if (v.items.size() != 4) {
      return err(sj::invalid_length(v.items.size(), v.items.size() < 4 ? "struct RecordingOwner with 4 elements"
                                                                      : "fewer elements in array",
                                    v.end));
    }
    for (std::size_t f = 0; f < 4; ++f) {
      auto r = field(f, v.items[f]);
      if (!r) return err(r);
    }
    return o;
  }
  return err(sj::invalid_type(v, "struct RecordingOwner"));
}

// Reads a list of number pairs such as [[3,2],[9,1]], which realtime_to_json writes back as first
// and count. One bad pair fails the whole list; an empty array gives an empty list.
Read<std::vector<std::pair<std::uint32_t, std::uint32_t>>> read_chunks(const Value& v) {
  if (v.kind != sj::Kind::Array) return err(sj::invalid_type(v, "a sequence"));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& pair : v.items) {
    if (pair.kind != sj::Kind::Array) return err(sj::invalid_type(pair, "a tuple of size 2"));
    if (pair.items.size() != 2) return err(sj::invalid_length(pair.items.size(), "a tuple of size 2", pair.end));
    auto a = sj::read_u32(pair.items[0]);
    if (!a) return err(a);
    auto b = sj::read_u32(pair.items[1]);
    if (!b) return err(b);
    out.emplace_back(*a, *b);
  }
  return out;
}

// Walks an object's members: known keys once each through `on_field`, others into `extra`.
template <std::size_t N, typename F>
Read<std::vector<bool>> read_with_extra(const Value& v, const std::string_view (&keys)[N], ExtraKeys& extra,
                                        F&& on_field) {
  // One flag per known key, returned so that the caller can decide which missing keys are errors;
  // this walk reports none itself.
  std::vector<bool> seen(N, false);
  for (std::size_t i = 0; i < v.members.size(); ++i) {
    const auto& m = v.members[i];
    std::size_t f = 0;
    while (f < N && keys[f] != m.key) ++f;
    if (f == N) {
      extra[m.key] = lenient_json(v.items[i]);
      continue;
    }
    if (seen[f]) return err(sj::duplicate_field(m, keys[f]));
    seen[f] = true;
    auto r = on_field(f, v.items[i]);
    if (!r) return err(r);
  }
  return seen;
}

// Unlike an owner, a realtime value has no array form. session_id, meeting_id and api_base are
// required; other missing keys leave the defaults of RealtimeRecording.
Read<RealtimeRecording> read_realtime(const Value& v) {
  if (v.kind != sj::Kind::Object) return err(sj::invalid_type(v, "struct RealtimeRecording"));
  RealtimeRecording r;
  auto seen = read_with_extra(v, kRealtimeKeys, r.extra, [&r](std::size_t f, const Value& x) -> Read<void> {
    auto set_string = [&x](std::string& out) -> Read<void> {
      auto s = sj::read_string(x);
      if (!s) return err(s);
      out = *s;
      return {};
    };
    auto set_bool = [&x](bool& out) -> Read<void> {
      auto b = sj::read_bool(x);
      if (!b) return err(b);
      out = *b;
      return {};
    };
    switch (f) {
      case 0: return set_string(r.session_id);
      case 1: return set_string(r.meeting_id);
      case 2: return set_string(r.api_base);
      case 3: {
        auto s = read_opt_string(x);
        if (!s) return err(s);
        r.notebook_id = *s;
        return {};
      }
      case 4: return set_bool(r.audio_complete);
      case 5: return set_bool(r.stream_complete);
      case 6: {
        auto c = read_chunks(x);
        if (!c) return err(c);
        r.missing_chunks = std::move(*c);
        return {};
      }
      case 7: {
        auto n = sj::read_u32(x);
        if (!n) return err(n);
        r.chunk_total = *n;
        return {};
      }
      default: return set_bool(r.fallback_mode);
    }
  });
  if (!seen) return err(seen);
  for (std::size_t f = 0; f < 3; ++f) {
    if (!(*seen)[f]) return err(sj::missing_field(v, kRealtimeKeys[f]));
  }
  return r;
}

// Field `f` of kRecordingMetaKeys into `m`.
Read<void> read_meta_field(RecordingMeta& m, std::size_t f, const Value& x) {
  auto opt_string = [&x](std::optional<std::string>& out) -> Read<void> {
    auto s = read_opt_string(x);
    if (!s) return err(s);
    out = *s;
    return {};
  };
  auto opt_path = [&x](std::optional<std::filesystem::path>& out) -> Read<void> {
    auto s = read_opt_string(x);
    if (!s) return err(s);
    if (*s) out = std::filesystem::path(**s);
    else out.reset();
    return {};
  };
  switch (f) {
    case 0: {
      auto n = sj::read_u32(x);
      if (!n) return err(n);
      m.format = *n;
      return {};
    }
    case 1: {
      auto s = sj::read_string(x);
      if (!s) return err(s);
      m.session_id = *s;
      return {};
    }
    case 2: {
      // Null means no owner, so the fresh record from read_meta stays as it is;
      // recording_meta_to_json writes an absent owner this way. uploaded_at and realtime follow
      // the same rule.
      if (x.is_null()) return {};
      auto o = read_owner(x);
      if (!o) return err(o);
      m.owner = *o;
      return {};
    }
    case 3: {
      auto t = read_time(x);
      if (!t) return err(t);
      m.started_at = *t;
      return {};
    }
    case 4: {
      auto d = sj::read_f64(x);
      if (!d) return err(d);
      m.duration_seconds = *d;
      return {};
    }
    case 5: return opt_string(m.platform);
    case 6: return opt_string(m.window_title);
    case 7: return opt_string(m.meeting_url);
    case 8: return opt_string(m.calendar_invite_id);
    case 9: return opt_path(m.mic_path);
    case 10: return opt_path(m.system_path);
    case 11: return opt_path(m.mixed_path);
    case 12: return opt_string(m.transcript);
    case 13: return opt_string(m.notes);
    case 14: return opt_string(m.uploaded_meeting_id);
    case 15: {
      if (x.is_null()) return {};
      auto t = read_time(x);
      if (!t) return err(t);
      m.uploaded_at = *t;
      return {};
    }
    case 16: return opt_string(m.client_recording_id);
    // Index 17, realtime. A key appended to the table without a case of its own would land here
    // and be read as a realtime value.
    default: {
      if (x.is_null()) return {};
      auto r = read_realtime(x);
      if (!r) return err(r);
      m.realtime = std::move(*r);
      return {};
    }
  }
}

Read<RecordingMeta> read_meta(const Value& v) {
  if (v.kind != sj::Kind::Object) return err(sj::invalid_type(v, "struct RecordingMeta"));
  RecordingMeta m;
  auto seen = read_with_extra(v, kRecordingMetaKeys, m.extra,
                              [&m](std::size_t f, const Value& x) { return read_meta_field(m, f, x); });
  if (!seen) return err(seen);
  // Fields 1, 3 and 4 are session_id, started_at and duration_seconds. The others may be absent,
  // so a record without owner or realtime still decodes.
  for (std::size_t f : {std::size_t{1}, std::size_t{3}, std::size_t{4}}) {
    if (!(*seen)[f]) return err(sj::missing_field(v, kRecordingMetaKeys[f]));
  }
  return m;
}

// Splits a time the way read_time joins it: 12.5 s after the epoch becomes 12 and 500000000.
// Earlier times are refused because both parts are written as unsigned numbers, where a negative
// count would turn into a huge one.
Result<ordered_json> time_to_json(WallTime t) {
  if (t < WallTime{}) return fail("SystemTime must be later than UNIX_EPOCH");
  auto since = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  ordered_json j = ordered_json::object();
  j["secs_since_epoch"] = static_cast<std::uint64_t>(secs.count());
  j["nanos_since_epoch"] = static_cast<std::uint32_t>(nanos.count());
  return j;
}

Result<ordered_json> path_to_json(const std::optional<std::filesystem::path>& p) {
  if (!p) return ordered_json(nullptr);
  std::string s = p->string();
  // JSON text has to be UTF-8, while a POSIX path can hold other bytes. Such a path fails the
  // whole encoding and is not altered to fit.
  if (!sj::is_valid_utf8(s)) return fail("path contains invalid UTF-8 characters");
  return ordered_json(s);
}

// An absent value is written as null and not left out, so its key still appears in the output.
ordered_json opt(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

void add_extra(ordered_json& j, const ExtraKeys& extra) {
  for (const auto& [key, value] : extra) {
    // A typed field wins over an extra entry of the same name, which a record filled in by code
    // could hold. The callers run this last, so unknown keys follow the known ones.
    if (!j.contains(key)) j[key] = value;
  }
}

ordered_json realtime_to_json(const RealtimeRecording& r) {
  ordered_json j = ordered_json::object();
  j["session_id"] = r.session_id;
  j["meeting_id"] = r.meeting_id;
  j["api_base"] = r.api_base;
  j["notebook_id"] = opt(r.notebook_id);
  j["audio_complete"] = r.audio_complete;
  j["stream_complete"] = r.stream_complete;
  ordered_json chunks = ordered_json::array();
  for (const auto& [first, count] : r.missing_chunks) chunks.push_back(ordered_json::array({first, count}));
  j["missing_chunks"] = std::move(chunks);
  j["chunk_total"] = r.chunk_total;
  j["fallback_mode"] = r.fallback_mode;
  add_extra(j, r.extra);
  return j;
}

}  // namespace

// One wrong type, missing required field or repeated known key fails the whole text; the reader's
// error is passed on as a message.
Result<RecordingMeta> decode_recording_meta(std::string_view text) {
  auto meta = sj::read_text(text, read_meta);
  if (!meta) return fail(meta.error().text());
  return std::move(*meta);
}

// The keys are set in the order of kRecordingMetaKeys, and ordered_json keeps that order in the
// output. The first field that cannot be written ends the encoding with its error.
Result<ordered_json> recording_meta_to_json(const RecordingMeta& m) {
  ordered_json j = ordered_json::object();
  j["format"] = m.format;
  j["session_id"] = m.session_id;
  j["owner"] = m.owner ? to_json(*m.owner) : ordered_json(nullptr);
  auto started = time_to_json(m.started_at);
  if (!started) return std::unexpected(started.error());
  j["started_at"] = std::move(*started);
  j["duration_seconds"] = sj::f64_value(m.duration_seconds);
  j["platform"] = opt(m.platform);
  j["window_title"] = opt(m.window_title);
  j["meeting_url"] = opt(m.meeting_url);
  j["calendar_invite_id"] = opt(m.calendar_invite_id);
  for (auto [key, path] : {std::pair{"mic_path", &m.mic_path}, std::pair{"system_path", &m.system_path},
                           std::pair{"mixed_path", &m.mixed_path}}) {
    auto p = path_to_json(*path);
    if (!p) return std::unexpected(p.error());
    j[key] = std::move(*p);
  }
  j["transcript"] = opt(m.transcript);
  j["notes"] = opt(m.notes);
  j["uploaded_meeting_id"] = opt(m.uploaded_meeting_id);
  if (m.uploaded_at) {
    auto t = time_to_json(*m.uploaded_at);
    if (!t) return std::unexpected(t.error());
    j["uploaded_at"] = std::move(*t);
  } else {
    j["uploaded_at"] = nullptr;
  }
  j["client_recording_id"] = opt(m.client_recording_id);
  j["realtime"] = m.realtime ? realtime_to_json(*m.realtime) : ordered_json(nullptr);
  add_extra(j, m.extra);
  return j;
}

// Indented by two spaces; encode_recording_meta_compact writes the same content without the
// indentation.
Result<std::string> encode_recording_meta(const RecordingMeta& meta) {
  auto j = recording_meta_to_json(meta);
  if (!j) return std::unexpected(j.error());
  return sj::dump(*j, 2);
}

Result<std::string> encode_recording_meta_compact(const RecordingMeta& meta) {
  auto j = recording_meta_to_json(meta);
  if (!j) return std::unexpected(j.error());
  return sj::dump(*j);
}

// Puts an already parsed value through the same checks as an owner read from text. A failure
// becomes an empty result, so the reason is lost; time_from_value and realtime_from_value work the
// same way.
std::optional<RecordingOwner> owner_from_value(const nlohmann::json& value) {
  auto tree = sj::from_json(value);
  if (!tree) return std::nullopt;
  auto r = read_owner(*tree);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<WallTime> time_from_value(const nlohmann::json& value) {
  auto tree = sj::from_json(value);
  if (!tree) return std::nullopt;
  auto r = read_time(*tree);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<RealtimeRecording> realtime_from_value(const nlohmann::json& value) {
  auto tree = sj::from_json(value);
  if (!tree) return std::nullopt;
  auto r = read_realtime(*tree);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Builds a record from whatever the damaged text still yields, judging each field alone, so a bad
// owner does not cost the window title. The session id and audio path come from the arguments, the
// duration is set to 0, and mic_path, system_path and transcript are not carried over.
RecordingMeta salvage_recording_meta(std::string session_id, std::string_view audio_file,
                                     WallTime fallback_start, const std::optional<std::string>& damaged_text) {
  // An unknown member sits one level below the record, which the reader allows 128 deep.
  constexpr std::size_t kMaxMemberDepth = 127;
  nlohmann::json old = nullptr;
  if (damaged_text) {
    // nlohmann's parser and destructor do not recurse; only what is copied out must be bounded.
    old = nlohmann::json::parse(*damaged_text, nullptr, false);
    if (old.is_discarded()) old = nullptr;
  }
  // Returns a pointer into old, or null when old is no object or lacks the key, so old must not
  // change while the pointer is in use.
  auto member = [&](std::string_view key) -> const nlohmann::json* {
    if (!old.is_object()) return nullptr;
    auto it = old.find(std::string(key));
    return it == old.end() ? nullptr : &*it;
  };
  // A value of another type is dropped, not converted: a number under platform leaves that field
  // empty.
  auto old_string = [&](std::string_view key) -> std::optional<std::string> {
    const auto* v = member(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  RecordingMeta m;
  // Takes a non-negative integer that fits 32 bits: 2 is accepted, while -1, 2.0 and 4294967296
  // leave the default format.
  if (const auto* f = member("format"); f != nullptr && f->is_number_unsigned() && f->get<std::uint64_t>() <= 0xFFFFFFFFull) {
    m.format = static_cast<std::uint32_t>(f->get<std::uint64_t>());
  }
  m.session_id = std::move(session_id);
  if (const auto* o = member("owner")) m.owner = owner_from_value(*o);
  std::optional<Clock::WallTime> started;
  if (const auto* t = member("started_at")) started = time_from_value(*t);
  // A missing or unreadable start falls back to the caller's time, since started_at is required
  // when a record is decoded.
  m.started_at = started.value_or(fallback_start);
  m.duration_seconds = 0.0;
  m.platform = old_string("platform");
  m.window_title = old_string("window_title");
  m.meeting_url = old_string("meeting_url");
  m.calendar_invite_id = old_string("calendar_invite_id");
  m.notes = old_string("notes");
  m.uploaded_meeting_id = old_string("uploaded_meeting_id");
  m.client_recording_id = old_string("client_recording_id");
  if (const auto* t = member("uploaded_at")) m.uploaded_at = time_from_value(*t);
  if (const auto* r = member("realtime"); r != nullptr && r->is_object()) m.realtime = realtime_from_value(*r);
  m.mixed_path = std::filesystem::path(audio_file);
  if (old.is_object()) {
    for (auto it = old.begin(); it != old.end(); ++it) {
      // Known keys are skipped even when their value was rejected above, so a bad value does not
      // come back through extra.
      if (std::find(std::begin(kRecordingMetaKeys), std::end(kRecordingMetaKeys), it.key()) ==
          std::end(kRecordingMetaKeys) &&
          sj::within_depth(it.value(), kMaxMemberDepth)) {
        // Deeper members are dropped: kept, they would make the rebuilt file unreadable again.
        m.extra[it.key()] = ordered_json::parse(it.value().dump());
      }
    }
  }
  return m;
}

}  // namespace fenlo::meeting::store
