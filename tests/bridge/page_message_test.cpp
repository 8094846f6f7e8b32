// What a page's message must be before any of it is parsed: a message over the size limit is
// refused unparsed (the parse runs on the main thread), one carrying the largest legitimate
// argument still goes through, and a name no command has is answered as the page sent it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/bridge.hpp"

namespace fenlo::desktop {
namespace {

constexpr std::string_view kOrigin = "app://localhost/index.html#/";

// A message whose whole text is exactly `size` bytes: `cmd` with one string argument padded out.
std::string message_of_size(const std::string& key, const std::string& cmd, const std::string& arg,
                            std::size_t size) {
  json message = {{"key", key}, {"cmd", cmd}, {"args", {{arg, ""}}}};
  const std::size_t bare = message.dump().size();
  message["args"][arg] = std::string(size - bare, 'w');
  std::string text = message.dump();
  EXPECT_EQ(text.size(), size);
  return text;
}

TEST(PageMessage, OverTheLimitIsRefusedBeforeParsingAndAtTheLimitGoesThrough) {
  const std::string key = make_launch_key();
  auto over = admit_page_message(kOrigin, message_of_size(key, "set_vocabulary", "words", kMaxPageMessageBytes + 1),
                                 key, "main");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), fmt::format("The command message is too large ({} bytes; at most {})",
                                      kMaxPageMessageBytes + 1, kMaxPageMessageBytes));
  // A text that is not even JSON shows the size is checked first.
  auto junk = admit_page_message(kOrigin, std::string(kMaxPageMessageBytes + 1, '{'), key, "main");
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error(), kBridgeRefused);

  // The largest legitimate argument: a note with a whole 8-hour meeting's transcript (about
  // 72,000 words) as the body of a proxied request, in a script JSON escapes to six bytes a
  // character.
  std::string transcript;
  for (int i = 0; i < 72000; ++i) transcript += "\u0436\u0438\u0437\u043d\u044c ";
  json body = {{"content", transcript}, {"notes", transcript}};
  const std::string proxied =
      json{{"key", key}, {"cmd", "proxy_api_request"},
           {"args", {{"method", "POST"}, {"path", "/notes/n1/transform"}, {"body", body}}}}
          .dump(-1, ' ', true);
  ASSERT_LT(proxied.size(), kMaxPageMessageBytes);
  ASSERT_GT(proxied.size(), 4'000'000u);
  auto admitted = admit_page_message(kOrigin, proxied, key, "main");
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_EQ(std::get<json>(admitted->payload)["body"], body);

  auto exact = admit_page_message(kOrigin, message_of_size(key, "set_meeting_notes", "text", kMaxPageMessageBytes),
                                  key, "main");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->command, "set_meeting_notes");

  // A policy report over the limit is no report (and is not parsed either).
  json violation = {{"directive", "img-src"}, {"sample", std::string(kMaxPageMessageBytes, 's')}};
  EXPECT_FALSE(admit_policy_report(kOrigin, json{{"key", key}, {"violation", violation}}.dump(), key));
}

TEST(PageMessage, AnUnknownNameIsAnsweredAsSent) {
  const std::string key = make_launch_key();
  const std::vector<std::string> names = {"Quit_app", "quit_app ", "quit", "", "get_current_committed_transcriptX",
                                          "n\u00e4me\ttab"};
  for (const auto& name : names) {
    auto request = admit_page_message(kOrigin, json{{"key", key}, {"cmd", name}}.dump(), key, "main");
    ASSERT_TRUE(request) << name;
    std::vector<Result<json>> answers;
    request->reply = Reply(name, [&](Result<json> r) { answers.push_back(std::move(r)); });
    deliver_invoke([](InvokeRequest&) { return false; }, std::move(*request));
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0]);
    EXPECT_EQ(answers[0].error(), fmt::format("Command {} not found", name));
  }
}

}  // namespace
}  // namespace fenlo::desktop
