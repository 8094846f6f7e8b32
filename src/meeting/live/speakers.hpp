// Speaker labels on the live transcript: a committed transcript is cut into sentences, each
// sentence gets the speaker who talked most during it, and neighbouring sentences of one speaker
// are joined into segments of readable length. Pure functions over copies: no locks, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/live/diarization.hpp"
#include "stt/codec.hpp"

namespace fenlo::meeting::live {

// A transcript segment in the making, in seconds of recording time.
struct TimedSegment {
  std::optional<double> start;
  std::optional<double> end;
  std::string text;
  std::vector<stt::ScribeWord> words;
  std::optional<std::string> speaker;
  bool operator==(const TimedSegment&) const = default;
};

// Joined texts stay at most this many characters (Unicode scalar values).
inline constexpr std::size_t kMaxMergedSegmentChars = 132;
// Neighbours further apart than this stay apart.
inline constexpr double kMaxMergeGapSeconds = 2.0;
// A segment no turn overlaps takes the nearest turn's speaker within this distance.
inline constexpr double kNearestTurnSeconds = 10.0;

// Sentences of a committed transcript; every speaker empty. Without any timed word the whole
// text, exactly as given, is one untimed segment.
std::vector<TimedSegment> split_committed_sentences(std::string_view text,
                                                    const std::vector<stt::ScribeWord>& words);

// The speaker with the largest overlap (touching turns are candidates), else the nearest turn's
// within 10 s (ties to the earlier turn), else none. Open turns last until `open_end`.
std::optional<std::string> pick_segment_speaker(double start, double end, const std::vector<SpeakerTurn>& turns,
                                                double open_end);

// Neighbours of one speaker joined while the text stays within 132 characters and the gap is at
// most 2.0 s (or a time is missing).
std::vector<TimedSegment> merge_transcript_segments(std::vector<TimedSegment> segments);

// Characters of UTF-8 text as Unicode scalar values.
std::size_t count_scalar_values(std::string_view text);

}  // namespace fenlo::meeting::live
