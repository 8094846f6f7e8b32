/*
 * Converts between the realtime API's records and JSON text. The writers fill an ordered_json, so
 * keys appear in the order of the assignments, and leave the text to strict_json. The two readers
 * parse strictly and accept a record either as an object with named fields or as an array with the
 * values in key order; both forms go through one `set` lambda, so a field is checked the same way
 * in each. to_realtime_segments prepares committed transcript segments for the segment writer.
 */
#include "meeting/live/realtime_records.hpp"

#include "base/strict_json.hpp"

namespace fenlo::meeting::live {
namespace sj = fenlo::strict_json;
using ordered_json = nlohmann::ordered_json;

namespace {

ordered_json opt_string(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }
ordered_json opt_number(const std::optional<double>& d) { return d ? sj::f64_value(*d) : ordered_json(nullptr); }

}  // namespace

std::string to_json_text(const RealtimeSessionRequest& r) {
  ordered_json j = ordered_json::object();
  j["clientRecordingId"] = r.client_recording_id;
  j["live"] = r.live;
  // An unset language or title is written as null, whereas the optional fields from `labels` on
  // are left out. A request with neither language nor labels has `"language":null` and no `labels`
  // key.
  j["language"] = opt_string(r.language);
  j["title"] = opt_string(r.title);
  j["folderId"] = r.folder_id;
  if (r.labels) j["labels"] = *r.labels;
  if (r.notebook_id) j["notebookId"] = *r.notebook_id;
  if (r.meeting_url) j["meetingUrl"] = *r.meeting_url;
  if (r.calendar_invite_id) j["calendarInviteId"] = *r.calendar_invite_id;
  return sj::dump(j);
}

Result<RealtimeSession> realtime_session_from_json_text(std::string_view text) {
  auto tree = sj::parse(text);
  if (!tree) return fail(tree.error().text());
  constexpr std::string_view keys[] = {"sessionId", "meetingId", "notebookId"};
  RealtimeSession s;
  // Must stay in the order of `keys`: index i names the key, the target string and the position in
  // the array form.
  std::string* slots[] = {&s.session_id, &s.meeting_id, &s.notebook_id};
  auto set = [&](std::size_t i, const sj::Value& v) -> sj::Read<void> {
    auto str = sj::read_string(v);
    if (!str) return std::unexpected(str.error());
    *slots[i] = *str;
    return {};
  };
  if (tree->is_object()) {
    auto seen = sj::read_fields(*tree, keys, set);
    if (!seen) return fail(seen.error().text());
    for (std::size_t i = 0; i < 3; ++i) {
      // All three ids are required. An object without `notebookId` fails with the missing-field
      // error for that key, even if the others were read.
      if (!(*seen)[i]) return fail(sj::missing_field(*tree, keys[i]).text());
    }
    return s;
  }
  if (tree->is_array()) {
    // Without names, the count is the check for missing values: exactly three elements, in the
    // order sessionId, meetingId, notebookId.
    if (tree->items.size() != 3) {
      return fail(sj::invalid_length(tree->items.size(), "struct RealtimeSession with 3 elements", tree->end).text());
    }
    for (std::size_t i = 0; i < 3; ++i) {
      if (auto r = set(i, tree->items[i]); !r) return fail(r.error().text());
    }
    return s;
  }
  return fail(sj::invalid_type(*tree, "struct RealtimeSession").text());
}

std::string to_json_text(const RealtimeSegment& s) {
  ordered_json j = ordered_json::object();
  j["clientSegmentId"] = s.client_segment_id;
  j["text"] = s.text;
  j["startTime"] = opt_number(s.start_time);
  j["endTime"] = opt_number(s.end_time);
  j["speaker"] = opt_string(s.speaker);
  // An unset word list becomes null and an empty one becomes `[]`, so the receiver can tell the
  // two apart.
  if (s.words) {
    ordered_json words = ordered_json::array();
    for (const auto& w : *s.words) {
      ordered_json word = ordered_json::object();
      word["text"] = w.text;
      word["start"] = sj::f64_value(w.start);
      word["end"] = sj::f64_value(w.end);
      words.push_back(std::move(word));
    }
    j["words"] = std::move(words);
  } else {
    j["words"] = nullptr;
  }
  j["languageCode"] = opt_string(s.language_code);
  return sj::dump(j);
}

std::vector<RealtimeSegment> to_realtime_segments(std::span<const CommittedSegment> segments,
                                                  const std::optional<std::string>& language,
                                                  const std::function<std::string()>& new_id) {
  std::vector<RealtimeSegment> out;
  out.reserve(segments.size());
  for (const auto& seg : segments) {
    RealtimeSegment r;
    // Called once per segment on every conversion, so converting the same segments again asks for
    // new ids.
    r.client_segment_id = new_id();
    r.text = seg.text;
    r.start_time = seg.start;
    r.end_time = seg.end;
    r.speaker = seg.speaker;
    if (seg.words) {
      r.words.emplace();
      for (const auto& w : *seg.words) {
        // RealtimeWord needs both times, so a word lacking either is left out, though the
        // segment's text is unchanged. If no word has both, the list is empty but still set.
        if (w.start && w.end) r.words->push_back(RealtimeWord{w.text, *w.start, *w.end});
      }
    }
    // The one language given by the caller is put on every segment.
    r.language_code = language;
    out.push_back(std::move(r));
  }
  return out;
}

Result<DiarizationSessionResponse> diarization_session_from_json_text(std::string_view text) {
  auto tree = sj::parse(text);
  if (!tree) return fail(tree.error().text());
  constexpr std::string_view keys[] = {"url", "available"};
  DiarizationSessionResponse d;
  auto set = [&](std::size_t i, const sj::Value& v) -> sj::Read<void> {
    // Index 0 is `url`, which may be absent or optional; index 1 is `available`, which must be a
    // boolean when given.
    if (i == 0) {
      auto u = sj::read_optional<std::string>(v, sj::read_string);
      if (!u) return std::unexpected(u.error());
      d.url = *u;
    } else {
      auto b = sj::read_bool(v);
      if (!b) return std::unexpected(b.error());
      d.available = *b;
    }
    return {};
  };
  if (tree->is_object()) {
    // Unlike the session reader, which fields were seen is not checked, so an absent field keeps
    // the default from DiarizationSessionResponse.
    auto seen = sj::read_fields(*tree, keys, set);
    if (!seen) return fail(seen.error().text());
    return d;
  }
  if (tree->is_array()) {
    // A shorter array is accepted too: `[]` gives a response with both defaults, one element sets
    // just the url, and three are an error.
    if (tree->items.size() > 2) {
      return fail(sj::invalid_length(tree->items.size(), "fewer elements in array", tree->end).text());
    }
    for (std::size_t i = 0; i < tree->items.size(); ++i) {
      if (auto r = set(i, tree->items[i]); !r) return fail(r.error().text());
    }
    return d;
  }
  return fail(sj::invalid_type(*tree, "struct DiarizationSessionResponse").text());
}

}  // namespace fenlo::meeting::live
