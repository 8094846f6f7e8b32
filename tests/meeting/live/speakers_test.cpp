/*
 * Checks the steps that turn committed speech-to-text words into segments with speakers. Words are
 * cut into timed sentences, a time range is held against the speaker turns to choose a name, and
 * neighbouring segments of one speaker are joined again. The functions work on plain values, so
 * the tests share no state and need no set order. Missing times are ordinary input, and the limits
 * are tested on both sides.
 */
#include "meeting/live/speakers.hpp"

#include <gtest/gtest.h>

namespace fenlo::meeting {
namespace {

using stt::ScribeWord;

ScribeWord timed(std::string text, double start, double end) { return {.text = std::move(text), .start = start, .end = end}; }

std::vector<std::string> texts(const std::vector<live::TimedSegment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.text);
  return out;
}

TEST(SentenceSplit, CutsAtSentenceEndsAfterClosingCharacters) {
  auto segments = live::split_committed_sentences(
      "Hello there. How are you?", {timed("Hello", 0.0, 0.4), timed(" ", 0.4, 0.5), timed("there.", 0.5, 0.9),
                                    timed(" ", 0.9, 1.0), timed("How", 1.0, 1.2), timed(" ", 1.2, 1.3),
                                    timed("are", 1.3, 1.5), timed(" ", 1.5, 1.6), timed("you?", 1.6, 2.0)});
  EXPECT_EQ(texts(segments), (std::vector<std::string>{"Hello there.", "How are you?"}));
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].start, 0.0);
  EXPECT_EQ(segments[0].end, 0.9);
  // The space is the first of the six words and gives the start, yet the segment's text leaves it
  // out.
  EXPECT_EQ(segments[1].start, 0.9) << "the space after a sentence opens the next one";
  EXPECT_EQ(segments[1].words.size(), 6u);

  struct Case {
    std::string last_of_first;
    bool splits;
  };
  // Closing quotes and brackets are skipped from the end, and the last character left decides:
  // "end.)" leaves a full stop and cuts, the quoted word leaves a letter, and a word made only of
  // closers leaves nothing. A hyphen, a dash or an ellipsis cuts too.
  for (const auto& c : std::vector<Case>{{"end.)", true},
                                        {"end.\"", true},
                                        {"co-", true},
                                        {"wait\u2026", true},
                                        {"so\u2014", true},
                                        {"so\u2013", true},
                                        {"\u00bbquote\u00bb", false},
                                        {"\"')]", false},
                                        {"  ", false},
                                        {"plain", false}}) {
    auto s = live::split_committed_sentences("", {timed("one ", 0, 1), timed(c.last_of_first, 1, 2), timed(" two", 2, 3)});
    EXPECT_EQ(s.size(), c.splits ? 2u : 1u) << c.last_of_first;
  }
}

TEST(SentenceSplit, UntimedWordsKeepTheTextAsGiven) {
  // Without any times nothing is cut, not even after "Hej.", and an empty word list still gives
  // one segment.
  auto segments = live::split_committed_sentences("  Hej. Då.  ", {{.text = "Hej."}, {.text = " Då."}});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "  Hej. Då.  ");
  EXPECT_FALSE(segments[0].start);
  EXPECT_EQ(segments[0].words.size(), 2u);
  EXPECT_EQ(live::split_committed_sentences("x", {}).size(), 1u);

  // Times come from timed words only; the end of the last timed word may be missing.
  auto mixed = live::split_committed_sentences("", {{.text = "a"}, {.text = " b", .start = 1.5}, {.text = " c."}});
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].start, 1.5);
  EXPECT_FALSE(mixed[0].end);
}

TEST(SpeakerChoice, LargestOverlapThenNearestWithinTenSeconds) {
  std::vector<live::SpeakerTurn> ab{{"A", 0.0, 4.0}, {"B", 3.0, 10.0}};
  // From 1.0 to 5.0, A overlaps by 3 s and B by 2 s. From 3.5 to 6.0 it is 0.5 s against 2.5 s.
  EXPECT_EQ(live::pick_segment_speaker(1.0, 5.0, ab, 100), "A");
  EXPECT_EQ(live::pick_segment_speaker(3.5, 6.0, ab, 100), "B");
  EXPECT_EQ(live::pick_segment_speaker(10.0, 11.0, ab, 100), "B") << "a touching turn is a candidate";
  EXPECT_EQ(live::pick_segment_speaker(1.0, 2.0, {}, 100), std::nullopt);

  struct Case {
    live::SpeakerTurn turn;
    std::optional<std::string> speaker;
  };
  // With no overlap the gap between the nearest edges counts, and exactly 10 s is near enough: 20
  // - 12 = 8 and 32 - 22 = 10 are taken, 20 - 9.9 = 10.1 and 32.5 - 22 = 10.5 are not.
  for (const auto& c : std::vector<Case>{{{"A", 0.0, 12.0}, "A"},
                                        {{"A", 0.0, 9.9}, std::nullopt},
                                        {{"A", 32.0, 40.0}, "A"},
                                        {{"A", 32.5, 40.0}, std::nullopt}}) {
    EXPECT_EQ(live::pick_segment_speaker(20.0, 22.0, {c.turn}, 100), c.speaker) << c.turn.start << "-" << *c.turn.end;
  }
  EXPECT_EQ(live::pick_segment_speaker(20.0, 22.0, {{"A", 0.0, 15.0}, {"B", 27.0, 30.0}}, 100), "A")
      << "equal distances go to the earlier turn";
  // B runs to 21.0 and so overlaps by 1 s, while A ended 15 s before the segment.
  EXPECT_EQ(live::pick_segment_speaker(20.0, 22.0, {{"A", 0.0, 5.0}, {"B", 5.0, std::nullopt}}, 21.0), "B")
      << "an open turn lasts until open_end";
}

TEST(SegmentMerge, SameSpeakerShortTextsAndSmallGaps) {
  auto seg = [](std::size_t chars, std::optional<double> start, std::optional<double> end,
                std::optional<std::string> speaker) {
    return live::TimedSegment{.start = start, .end = end, .text = std::string(chars, 'x'), .speaker = std::move(speaker)};
  };
  // The joining space counts: 60 + 1 + 71 = 132 characters still merge, 133 do not.
  EXPECT_EQ(live::merge_transcript_segments({seg(60, 0, 1, "S1"), seg(71, 1, 2, "S1")}).size(), 1u);
  EXPECT_EQ(live::merge_transcript_segments({seg(60, 0, 1, "S1"), seg(72, 1, 2, "S1")}).size(), 2u);
  // A gap of 3.0 - 1 = 2 s still merges, 2.01 s does not.
  EXPECT_EQ(live::merge_transcript_segments({seg(5, 0, 1, "S1"), seg(5, 3.0, 4, "S1")}).size(), 1u);
  EXPECT_EQ(live::merge_transcript_segments({seg(5, 0, 1, "S1"), seg(5, 3.01, 4, "S1")}).size(), 2u);
  EXPECT_EQ(live::merge_transcript_segments({seg(5, 0, 1, "S1"), seg(5, 1, 2, "S2")}).size(), 2u);
  // Two segments without a speaker count as having the same one; here the gap of 49 s keeps them
  // apart.
  EXPECT_EQ(live::merge_transcript_segments({seg(5, 0, 1, std::nullopt), seg(5, 50, 60, std::nullopt)}).size(), 2u);
  EXPECT_EQ(live::merge_transcript_segments({seg(5, 0, std::nullopt, std::nullopt), seg(5, 50, 60, std::nullopt)}).size(), 1u)
      << "a missing time never keeps neighbours apart";

  // The middle segment has no end, so its gap to the third is unknown and does not stop the merge.
  // The result takes its end from the last segment.
  auto merged = live::merge_transcript_segments({seg(3, 0, 1, "S1"), seg(2, 1.5, std::nullopt, "S1"), seg(1, 2, 3, "S1")});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].text, "xxx xx x");
  EXPECT_EQ(merged[0].start, 0.0);
  EXPECT_EQ(merged[0].end, 3.0);

  // Characters, not bytes: 66 two-byte letters on each side join to 133 characters.
  std::string wide;
  for (int i = 0; i < 66; ++i) wide += "\u00e5";
  EXPECT_EQ(live::merge_transcript_segments({{.start = 0, .end = 1, .text = wide}, {.start = 1, .end = 2, .text = wide}}).size(),
            2u);
  // The letter takes two bytes in UTF-8, so these 132 bytes count as 66.
  EXPECT_EQ(live::count_scalar_values(wide), 66u);
}

}  // namespace
}  // namespace fenlo::meeting
