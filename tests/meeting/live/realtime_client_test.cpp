// The realtime-session REST client against the fake cloud over real sockets: the status texts,
// the answers each call reads and the ones it refuses, the paths and the headers.
#include "meeting/live/realtime_client.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_realtime.hpp"
#include "support/api_at_fake_cloud.hpp"

namespace fenlo::meeting {
namespace {

using nlohmann::json;
using fakes::FakeRealtime;
using fakes::RealtimeScript;

// Each test gets a new cloud, the realtime fake installed in it and a client that points at it. A
// failed ASSERT in SetUp keeps the test body from running, so no test meets a null api. Members
// are destroyed in reverse order: the client goes first and the cloud last.
class RealtimeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.start());
    fake = FakeRealtime::install(cloud);
    api = test::api_at_fake_cloud(cloud, connection, "session-token");
    ASSERT_TRUE(api);
  }

  fakes::FakeCloud cloud;
  std::shared_ptr<FakeRealtime> fake;
  api::ApiConnection connection;
  std::shared_ptr<api::ApiClient> api;
};

TEST_F(RealtimeClient, StatusErrorsNameTheCallTheStatusAndTheBody) {
  cloud.inject("POST", "/api/realtime/sessions/{id}/audio", fakes::Fault::with_status(404, "gone"), 1);
  auto audio = live::send_audio(*api, "rt-1", "AAAA", 0, 1);
  ASSERT_FALSE(audio);
  // The three escapes are the UTF-8 bytes of an em dash.
  EXPECT_EQ(audio.error(), (live::RealtimeApiError{"send_audio 404 Not Found \xE2\x80\x94 gone", 404}));

  cloud.inject("POST", "/api/realtime/sessions/{id}/stop", fakes::Fault::truncated(500, "partial"), 1);
  auto stop = live::stop_realtime_session(*api, "rt-1", false, true, true);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), (live::RealtimeApiError{"stop 500 Internal Server Error \xE2\x80\x94 ", 500}))
      << "a body that cannot be read counts as empty";

  cloud.inject("POST", "/api/realtime/sessions", fakes::Fault::with_status(470, "odd"), 1);
  auto created = live::create_session(*api, {.client_recording_id = "c1", .live = true, .folder_id = "f"});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().status, 470);
  // 470 has no standard reason phrase, so the expected text is taken from net::status_line. The
  // number itself is still kept in status.
  EXPECT_EQ(created.error().message, "create_session " + net::status_line(470) + " \xE2\x80\x94 odd");
  EXPECT_NE(created.error().message.find("470 <unknown"), std::string::npos);

  cloud.inject("POST", "/api/realtime/sessions/{id}/audio", fakes::Fault::drop());
  auto dropped = live::send_audio(*api, "rt-1", "AAAA", 0, 1);
  cloud.clear_faults();
  ASSERT_FALSE(dropped);
  // No answer arrived, so there is no status; the empty field tells a broken connection from a
  // refusal by the server.
  EXPECT_EQ(dropped.error().status, std::nullopt);
  EXPECT_TRUE(dropped.error().message.starts_with("send_audio request failed: ")) << dropped.error().message;
}

// An answer that parses but does not hold the value true means an incomplete stop. One that does
// not parse is an error even with a 2xx status, and that error carries no status although the
// server did answer.
TEST_F(RealtimeClient, StopIsCompleteOnlyForTheJsonValueTrue) {
  struct Case {
    RealtimeScript script;
    std::optional<bool> complete;  // none: "invalid stop response"
  };
  const Case cases[] = {
      {{.status = 204, .body = ""}, std::nullopt},
      {{.status = 200, .body = ""}, std::nullopt},
      // A number beyond a double: the JSON library throws its range error, not a syntax error.
      {{.status = 200, .body = R"({"audioComplete":true,"n":1e400})"}, std::nullopt},
      {{.flag = "true"}, false},
      {{.body = "{}"}, false},
      {{.flag = 1}, false},
      {{.flag = nullptr}, false},
      {{.flag = true}, true},
  };
  for (const auto& c : cases) {
    fake->script(FakeRealtime::Call::stop, c.script);
    auto stop = live::stop_realtime_session(*api, "rt-1", true, false, true);
    if (!c.complete) {
      ASSERT_FALSE(stop) << c.script.status;
      EXPECT_TRUE(stop.error().message.starts_with("invalid stop response: ")) << stop.error().message;
      EXPECT_EQ(stop.error().status, std::nullopt);
    } else {
      ASSERT_TRUE(stop) << stop.error().message;
      EXPECT_EQ(*stop, *c.complete) << (c.script.flag ? c.script.flag->dump() : *c.script.body);
    }
  }
  auto sent = cloud.requests_to("/api/realtime/sessions/rt-1/stop");
  ASSERT_FALSE(sent.empty());
  // The arguments true, false, true land in audioComplete, diarizationClean and fallbackMode in
  // that order. The text is compared whole, so a change of key order fails too.
  EXPECT_EQ(sent.back().body, R"({"audioComplete":true,"diarizationClean":false,"fallbackMode":true})");
}

// Unlike a stop, an accepted chunk whose answer is empty or not JSON is no error; it just reads as
// not ignored. The body "[true]" is valid JSON but an array, so its true does not count.
TEST_F(RealtimeClient, AudioIsIgnoredOnlyForTheJsonValueTrue) {
  const std::pair<RealtimeScript, bool> cases[] = {
      {{.flag = true}, true},  {{.flag = 1}, false},      {{.flag = "true"}, false},
      {{.body = "ok"}, false}, {{.body = ""}, false},     {{.body = "[true]"}, false},
  };
  for (const auto& [script, ignored] : cases) {
    fake->script(FakeRealtime::Call::audio, script);
    auto sent = live::send_audio(*api, "rt-1", "AAAA", 3, 1);
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(*sent, ignored) << (script.flag ? script.flag->dump() : *script.body);
  }
  const auto request = cloud.requests_to("/api/realtime/sessions/rt-1/audio").back();
  // Index 3 and count 1 are passed in that order, while the body has chunkCount first.
  EXPECT_EQ(request.body, R"({"audio":"AAAA","chunkCount":1,"chunkIndex":3})");
  const std::pair<const char*, const char*> headers[] = {{"Authorization", "Bearer session-token"},
                                                         {"Version", "8.0.0"},
                                                         {"X-Client-Type", "desktop"},
                                                         {"Content-Type", "application/json"}};
  for (const auto& [name, value] : headers) EXPECT_EQ(request.header(name), value) << name;
}

TEST_F(RealtimeClient, CreateSendsNullsAndReadsTheThreeIds) {
  fake->set_next_session("rt-9", "meeting-9", "notebook-9");
  auto created = live::create_session(*api, {.client_recording_id = "c1", .live = true, .folder_id = "f1"});
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(*created, (live::RealtimeSession{"rt-9", "meeting-9", "notebook-9"}));
  // language and title were not set and must be sent as null, not left out. Unlike the other
  // bodies here, the keys are not in alphabetical order, so the order in which they are written
  // matters.
  EXPECT_EQ(cloud.requests_to("/api/realtime/sessions").back().body,
            R"({"clientRecordingId":"c1","live":true,"language":null,"title":null,"folderId":"f1"})");

  fake->script(FakeRealtime::Call::create, {.body = ""});
  auto empty = live::create_session(*api, {.client_recording_id = "c1", .live = true, .folder_id = "f1"});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message.starts_with("create_session bad response: ")) << empty.error().message;
  EXPECT_TRUE(empty.error().message.ends_with(" ()")) << empty.error().message;
}

TEST_F(RealtimeClient, NotebookHoldsTheLiveNotesOnlyAsATextContextOfThatKind) {
  const json live_notes{{"type", "text"}, {"metadata", {{"kind", "live_notes"}}}};
  fake->set_notebook("nb-empty", {.context = json::array()});
  fake->set_notebook("nb-object", {.context = json::object()});
  // The three entries before the match must be stepped over without an error: the right kind on
  // the wrong type, a bare number, and a text with no metadata.
  fake->set_notebook("nb-found", {.context = json::array({json{{"type", "file"}, {"metadata", {{"kind", "live_notes"}}}},
                                                          7, json{{"type", "text"}}, live_notes})});
  // The comparison holds only for a result that has a value and whose value is false, so an error
  // cannot pass for a notebook without notes.
  EXPECT_EQ(live::read_recording_notebook(*api, "nb-empty"), false);
  EXPECT_EQ(live::read_recording_notebook(*api, "nb-object").error(), "recording notebook response missing context");
  EXPECT_EQ(live::read_recording_notebook(*api, "nb-found"), true);
  // The exponent is far beyond a double, so the JSON library throws its range error, which has to
  // come back as an error value and not escape to the caller.
  auto beyond = live::read_notebook_answer(R"({"context":[66666666666666e6666666]})");
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(beyond.error().starts_with("parse recording notebook: ")) << beyond.error();
  // nb-none was not set up in the fake. This error is plain text, so the status shows only in the
  // message.
  auto missing = live::read_recording_notebook(*api, "nb-none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read recording notebook: ")) << missing.error();
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();
}

TEST_F(RealtimeClient, MoveEncodesTheNotebookIdWhileTheReadDoesNot) {
  // The slash becomes %2F and the space %20, so the id stays one path segment; the fake files the
  // move under the decoded "a/b c".
  ASSERT_TRUE(live::move_recording_notebook(*api, "a/b c", "prefix/7"));
  auto moves = cloud.requests_to("/api/notebooks/a%2Fb%20c");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].method, "PUT");
  EXPECT_EQ(moves[0].body, R"({"folder_prefix":"prefix/7"})");
  EXPECT_EQ(fake->notebook("a/b c").folder_prefix, "prefix/7");

  fake->set_notebook("a/b", {.context = json::array()});
  EXPECT_EQ(live::read_recording_notebook(*api, "a/b"), false);
  EXPECT_EQ(cloud.requests_to("/api/notebooks/a/b").size(), 1u) << "the read puts the id in as given";

  cloud.inject("PUT", "/api/notebooks/*", fakes::Fault::with_status(403, "no"), 1);
  auto refused = live::move_recording_notebook(*api, "nb", "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (live::RealtimeApiError{"move recording notebook 403 Forbidden \xE2\x80\x94 no", 403}));
}

TEST_F(RealtimeClient, NotesContextBodyAndErrors) {
  // live_notes_metadata supplies the kind and the name, and the call itself the type "text". Kind
  // and type are the two marks read_recording_notebook looks for, so they must change together.
  // The notes keep their leading space and line break.
  ASSERT_TRUE(live::add_notebook_context(*api, "nb-1", "live_notes_nb-1", true, live::live_notes_metadata("m-1", " notes\n")));
  EXPECT_EQ(cloud.requests_to("/api/notebooks/nb-1/context").back().body,
            R"({"identifier":"live_notes_nb-1","isOwner":true,"metadata":{"kind":"live_notes","meeting_id":"m-1",)"
            R"("name":"Anteckningar","text":" notes\n"},"type":"text"})");
  cloud.inject("POST", "/api/notebooks/{id}/context", fakes::Fault::with_status(502, "down"), 1);
  auto refused = live::add_notebook_context(*api, "nb-1", "x", true, {});
  ASSERT_FALSE(refused);
  // The space after the escapes is needed: a hex escape runs on while hex digits follow, so it
  // would take in the d of "down".
  EXPECT_EQ(refused.error(), "add_notebook_context 502 Bad Gateway \xE2\x80\x94 down");
  // This fault needs no clearing: only the call below meets it, and the next test has its own
  // cloud.
  cloud.inject("POST", "/api/notebooks/{id}/context", fakes::Fault::drop());
  auto dropped = live::add_notebook_context(*api, "nb-1", "x", true, {});
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().starts_with("add_notebook_context request failed: ")) << dropped.error();
}

}  // namespace
}  // namespace fenlo::meeting
