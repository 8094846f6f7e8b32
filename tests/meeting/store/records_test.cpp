/*
 * Pins down the texts exchanged with the meeting server and the way a recording's bytes are handed
 * to an upload. Requests and segments are compared as exact JSON, answers are parsed from
 * literals, and addresses are built from upload parameters with and without a realtime link. The
 * body stream is drained by hand under a fake clock, so the progress times it records are exact
 * numbers.
 */
#include <gtest/gtest.h>

#include "meeting/live/realtime_records.hpp"
#include "meeting/upload/upload_records.hpp"
#include "store_fixture.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;

TEST(RealtimeRecords, RequestAndSegmentForms) {
  // The unset title is still written as null, while the unset members after the folder are left
  // out until given a value, as the second comparison shows.
  live::RealtimeSessionRequest req{"rec-1", true, "sv", std::nullopt, "team/notes", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_text(req), R"({"clientRecordingId":"rec-1","live":true,"language":"sv","title":null,"folderId":"team/notes"})");
  req.labels = std::vector<std::string>{"a"};
  req.meeting_url = "https://m";
  EXPECT_EQ(to_json_text(req),
            R"({"clientRecordingId":"rec-1","live":true,"language":"sv","title":null,"folderId":"team/notes","labels":["a"],"meetingUrl":"https://m"})");

  int next = 0;
  // Counts up through a captured reference, so the expected ids also prove one call per segment,
  // in segment order.
  auto ids = [&] { return "id-" + std::to_string(next++); };
  // The word "there" has no start and is dropped from the output, while its segment keeps the full
  // text. An infinite end time becomes null, as JSON has no infinity. A missing word list gives
  // null, but a list whose words are all untimed gives an empty array.
  std::vector<live::CommittedSegment> segs = {
      {"hello there", 1.5, 2.0, "speaker_0", std::vector<live::TimedWord>{{"hello", 1.5, 1.75}, {"there", std::nullopt, 2.0}}},
      {"no words", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"untimed", 3.0, std::numeric_limits<double>::infinity(), std::nullopt, std::vector<live::TimedWord>{{"untimed", {}, {}}}},
  };
  auto out = live::to_realtime_segments(segs, std::string("en"), ids);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(to_json_text(out[0]),
            R"({"clientSegmentId":"id-0","text":"hello there","startTime":1.5,"endTime":2.0,"speaker":"speaker_0","words":[{"text":"hello","start":1.5,"end":1.75}],"languageCode":"en"})");
  EXPECT_EQ(to_json_text(out[1]),
            R"({"clientSegmentId":"id-1","text":"no words","startTime":null,"endTime":null,"speaker":null,"words":null,"languageCode":"en"})");
  EXPECT_EQ(to_json_text(out[2]),
            R"({"clientSegmentId":"id-2","text":"untimed","startTime":3.0,"endTime":null,"speaker":null,"words":[],"languageCode":"en"})");
}

// A missing member is reported at the closing brace: `{"sessionId":"s","meetingId":"m"}` is 33
// characters long, hence column 33. Unknown members such as `createdAt` are passed over, and an
// array is accepted only with exactly three elements.
TEST(RealtimeRecords, AnswersAreReadStrictly) {
  struct Case {
    std::string_view text;
    std::string_view result;  // "ok" or the error's beginning
  };
  const Case sessions[] = {
      {R"({"sessionId":"s","meetingId":"m","notebookId":"n","createdAt":5})", "ok"},
      {R"(["s","m","n"])", "ok"},
      {R"({"sessionId":"s","meetingId":"m"})", "missing field `notebookId` at line 1 column 33"},
      {R"({"sessionId":"s","sessionId":"t"})", "duplicate field `sessionId`"},
      {R"({"sessionId":null,"meetingId":"m","notebookId":"n"})", "invalid type: null, expected a string"},
      {R"(["s","m"])", "invalid length 2, expected struct RealtimeSession with 3 elements"},
      {R"("s")", "invalid type: string \"s\", expected struct RealtimeSession"},
  };
  for (const auto& c : sessions) {
    auto r = live::realtime_session_from_json_text(c.text);
    std::string got = r ? "ok" : r.error();
    EXPECT_TRUE(got.starts_with(c.result)) << c.text << " -> " << got;
  }
  // In array form the elements are matched to members by position.
  EXPECT_EQ(*live::realtime_session_from_json_text(R"(["s","m","n"])"), (live::RealtimeSession{"s", "m", "n"}));

  // Both members may be absent, and an empty object equals a default-constructed answer.
  EXPECT_EQ(*live::diarization_session_from_json_text(R"({"available":true})"), (live::DiarizationSessionResponse{std::nullopt, true}));
  EXPECT_EQ(*live::diarization_session_from_json_text("{}"), (live::DiarizationSessionResponse{}));
  EXPECT_EQ(*live::diarization_session_from_json_text(R"({"url":"wss://d","available":false,"x":1})"),
            (live::DiarizationSessionResponse{"wss://d", false}));
  EXPECT_FALSE(live::diarization_session_from_json_text(R"({"available":"yes"})"));
  // Leaving `available` out is accepted, but an explicit null is not.
  EXPECT_FALSE(live::diarization_session_from_json_text(R"({"available":null})"));
}

TEST(UploadRecords, ParamsAndRequestLine) {
  // All trailing slashes go, so a lone "/" becomes an empty prefix; slashes inside the path stay.
  EXPECT_EQ(upload::build_upload_params("n", "sv", "team/notes///").folder_prefix, "team/notes");
  EXPECT_EQ(upload::build_upload_params("n", "sv", "/").folder_prefix, "");
  EXPECT_EQ(upload::build_upload_params("n", "sv", "a/b").folder_prefix, "a/b");
  // The last letter is two UTF-8 bytes, each escaped on its own as %C3%B6, and spaces become %20
  // rather than a plus sign.
  auto p = upload::build_upload_params("Planning 1 \xc3\xb6", "sv", "a/b");
  EXPECT_EQ(*upload::upload_request_url(p, "https://api.x"),
            "https://api.x/api/upload/transcript?name=Planning%201%20%C3%B6&language=sv&folder_prefix=a%2Fb&num_speakers=0&transcribe_mode=0&output_format=transcript");
  // A realtime link switches the address from the plain upload to recovery. The slash in "meet/1"
  // is escaped so the id remains a single path segment.
  p.realtime = store::RealtimeRecording{"sess 1", "meet/1", "https://api.x", {}, false, false, {}, 0, false, {}};
  EXPECT_EQ(*upload::upload_request_url(p, "https://api.x"), "https://api.x/api/realtime/recordings/meet%2F1/recover?sessionId=sess%201");
  // The link belongs to the server that made it, so a different base address yields an error and
  // no address.
  EXPECT_EQ(upload::upload_request_url(p, "https://api.y").error(), "sign in to the original server to recover this recording");
}

TEST(UploadRecords, BodyStreamDeliversTheFileAndMarksTheEnd) {
  fenlo::test::TempDir tmp;
  FakeClock clock;
  std::string content(150000, '\0');
  // Since 7 is odd, the bytes run through all 256 values before repeating, so most misplaced or
  // repeated pieces would show up in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  test::write_bytes(tmp.path() / "r.wav", content);
  test::write_bytes(tmp.path() / "empty.wav", "");

  // Shared with the stream, which updates it on reads; its times count in milliseconds from the
  // moment given here.
  auto progress = std::make_shared<upload::UploadProgress>(clock.now());
  auto stream = upload::UploadBodyStream::open(tmp.path() / "r.wav", progress, clock);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->size(), 150000u);
  std::string got;
  while (true) {
    // Time moves before each read, so the first read happens at 10 ms and the recorded times
    // reveal how many reads took place.
    clock.advance(10ms);
    auto chunk = stream->next();
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;
    EXPECT_LE(chunk->size(), upload::UploadBodyStream::kChunkBytes);
    // Even the chunk holding the last bytes leaves the mark unset; only the following empty read
    // sets it.
    EXPECT_FALSE(progress->body_done);
    got.append(chunk->begin(), chunk->end());
  }
  EXPECT_EQ(got, content);
  EXPECT_TRUE(progress->body_done);
  // Data came at 10, 20 and 30 ms, so the file took three chunks. The empty read at 40 ms sets the
  // end time without moving the last read time.
  EXPECT_EQ(progress->last_read_ms, 30u);
  EXPECT_EQ(progress->body_done_ms, 40u);

  // A fresh record is needed because the first one is already marked done.
  auto empty_progress = std::make_shared<upload::UploadProgress>(clock.now());
  auto empty = upload::UploadBodyStream::open(tmp.path() / "empty.wav", empty_progress, clock);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->next()->empty());
  EXPECT_TRUE(empty_progress->body_done);
  // A missing file fails at opening, before any read.
  EXPECT_FALSE(upload::UploadBodyStream::open(tmp.path() / "missing.wav", empty_progress, clock));
}

TEST(UploadRecords, ResponseAndMeetingForms) {
  auto only_meeting = upload::upload_response_from_json_text(R"({"meeting":{"id":"m1","extra":true}})");
  ASSERT_TRUE(only_meeting);
  EXPECT_EQ(only_meeting->meeting, (upload::UploadedMeeting{"m1", std::nullopt, std::nullopt}));
  EXPECT_FALSE(only_meeting->error);
  // A null meeting reads the same as an absent one, so the error text can stand alone.
  auto failed = upload::upload_response_from_json_text(R"({"meeting":null,"error":"quota"})");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->meeting);
  EXPECT_EQ(failed->error, "quota");
  // Within a meeting only the id is required; the other two members may be absent, as the first
  // answer showed.
  EXPECT_TRUE(upload::upload_response_from_json_text(R"({"meeting":{"notebook_id":"n"}})").error().starts_with("missing field `id`"));
  EXPECT_TRUE(upload::upload_response_from_json_text(R"({"error":"a","error":"b"})").error().starts_with("duplicate field `error`"));
  // On writing, unset members appear as null instead of being left out.
  EXPECT_EQ(to_json_text(upload::UploadedMeeting{"m1", std::nullopt, std::nullopt}), R"({"id":"m1","notebook_id":null,"status":null})");
}

}  // namespace
}  // namespace fenlo::meeting
