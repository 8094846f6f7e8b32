/*
 * Turns a committed transcript into speaker-labelled segments in three steps that the caller
 * chains: cut the words into sentences, pick a speaker for each from the diarization turns, then
 * join neighbours. The order matters, because joining compares the speakers and times that the
 * earlier steps set. Sentence ends are found by reading words backwards one UTF-8 code point at a
 * time, and lengths are counted in code points too.
 */
#include "meeting/live/speakers.hpp"

#include <limits>
#include <map>

#include "text/white_space.hpp"

namespace fenlo::meeting::live {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The last code point of `text` and where it starts; ill-formed bytes count one each.
std::pair<char32_t, std::size_t> last_code_point(std::string_view text) {
  // Needs a non-empty text, or size() - 1 would wrap. Steps back over at most three continuation
  // bytes, the most a UTF-8 code point has.
  std::size_t begin = text.size() - 1;
  std::size_t back = 0;
  while (begin > 0 && back < 3 && is_continuation(static_cast<unsigned char>(text[begin]))) {
    --begin;
    ++back;
  }
  auto lead = static_cast<unsigned char>(text[begin]);
  std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  // A lead byte that promises another length than the bytes found means ill-formed text; only the
  // last byte is then taken, so the caller still moves on by one.
  if (length != text.size() - begin) return {static_cast<unsigned char>(text.back()), text.size() - 1};
  // The shift leaves the lead byte's payload bits. For C3 A9 the length is 2 and the mask 0x1F,
  // and 3 shifted left by 6 with 0x29 added gives U+00E9.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = begin + 1; i < text.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {c, begin};
}

bool is_closing(char32_t c) { return c == U'"' || c == U'\'' || c == U')' || c == U']'; }

bool is_sentence_end(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'-' || c == U'\u2013' || c == U'\u2014' || c == U'\u2026';
}

// Whether a word's text, trimmed, ends a sentence after its closing characters.
bool ends_sentence(std::string_view word) {
  auto text = text::trim_white_space(word);
  while (!text.empty()) {
    auto [c, at] = last_code_point(text);
    if (!is_closing(c)) return is_sentence_end(c);
    // Drops the closing character and looks again, so a word such as done.") is judged by its full
    // stop. A word of closing characters alone ends nothing.
    text = text.substr(0, at);
  }
  return false;
}

std::optional<TimedSegment> segment_of(std::vector<stt::ScribeWord> words) {
  std::string joined;
  for (const auto& w : words) joined += w.text;
  auto text = text::trim_white_space(joined);
  if (text.empty()) return std::nullopt;
  TimedSegment segment{.text = std::string(text)};
  const stt::ScribeWord* last_timed = nullptr;
  for (const auto& w : words) {
    // The span runs from the first word with a start to the end of the last word with one. That
    // end may be missing and then stays empty.
    if (!w.start) continue;
    if (!segment.start) segment.start = w.start;
    last_timed = &w;
  }
  if (last_timed) segment.end = last_timed->end;
  segment.words = std::move(words);
  return segment;
}

}  // namespace

std::size_t count_scalar_values(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  // Each code point has exactly one byte that is not a continuation byte, so counting those gives
  // characters instead of bytes.
  return n;
}

std::vector<TimedSegment> split_committed_sentences(std::string_view text,
                                                    const std::vector<stt::ScribeWord>& words) {
  bool any_timed = false;
  for (const auto& w : words) any_timed = any_timed || w.start.has_value();
  if (!any_timed) return {TimedSegment{.text = std::string(text), .words = words}};

  std::vector<TimedSegment> segments;
  std::vector<stt::ScribeWord> sentence;
  auto close = [&] {
    if (sentence.empty()) return;
    if (auto segment = segment_of(std::move(sentence))) segments.push_back(std::move(*segment));
    // The move leaves the vector in an unspecified state, so it is cleared before the next
    // sentence. A blank sentence yields no segment, and its words go with it.
    sentence.clear();
  };
  for (const auto& w : words) {
    sentence.push_back(w);
    if (ends_sentence(w.text)) close();
  }
  // Words after the last sentence end still form a segment.
  close();
  return segments;
}

std::optional<std::string> pick_segment_speaker(double start, double end, const std::vector<SpeakerTurn>& turns,
                                                double open_end) {
  if (turns.empty()) return std::nullopt;
  std::map<std::string, double> totals;
  for (const auto& turn : turns) {
    double turn_end = turn.end.value_or(open_end);
    if (turn.start <= end && turn_end >= start) {
      // For a segment from 10 to 14 s, a turn from 8 to 12 adds 2, and a turn from 14 to 20 adds 0
      // but still makes its speaker a candidate.
      totals[turn.speaker] += std::min(turn_end, end) - std::max(turn.start, start);
    }
  }
  if (!totals.empty()) {
    const std::string* best = nullptr;
    double best_total = -std::numeric_limits<double>::infinity();
    for (const auto& [speaker, total] : totals) {
      // The map is sorted by speaker and the test is strict, so equal totals go to the speaker
      // that sorts first.
      if (total > best_total) {
        best = &speaker;
        best_total = total;
      }
    }
    return *best;
  }
  const SpeakerTurn* nearest = nullptr;
  double nearest_distance = std::numeric_limits<double>::infinity();
  for (const auto& turn : turns) {
    // No turn overlaps at this point, so each lies wholly after or before the segment. For a
    // segment from 10 to 12 s, a turn that ended at 7 is 3 s away.
    double distance = turn.start > end ? turn.start - end : start - turn.end.value_or(open_end);
    if (distance < nearest_distance) {
      nearest = &turn;
      nearest_distance = distance;
    }
  }
  if (nearest && nearest_distance <= kNearestTurnSeconds) return nearest->speaker;
  return std::nullopt;
}

std::vector<TimedSegment> merge_transcript_segments(std::vector<TimedSegment> segments) {
  std::vector<TimedSegment> out;
  for (auto& segment : segments) {
    if (!out.empty()) {
      auto& last = out.back();
      // Two segments without a speaker count as the same speaker.
      bool same_speaker = last.speaker == segment.speaker;
      // The 1 is the joining space: 100 and 31 characters make exactly 132 and still join.
      bool short_enough =
          count_scalar_values(last.text) + count_scalar_values(segment.text) + 1 <= kMaxMergedSegmentChars;
      bool close_enough = !segment.start || !last.end || *segment.start - *last.end <= kMaxMergeGapSeconds;
      if (same_speaker && short_enough && close_enough) {
        last.text += ' ';
        last.text += segment.text;
        // A segment without an end leaves the earlier end in place.
        if (segment.end) last.end = segment.end;
        last.words.insert(last.words.end(), std::make_move_iterator(segment.words.begin()),
                          std::make_move_iterator(segment.words.end()));
        continue;
      }
    }
    out.push_back(std::move(segment));
  }
  return out;
}

}  // namespace fenlo::meeting::live
