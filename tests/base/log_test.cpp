#include "base/log.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "support/temp_dir.hpp"

namespace fenlo {
namespace {

TEST(Redaction, MasksEverySecretShape) {
  struct Case {
    std::string_view input;
    std::string_view secret;
  };
  const Case cases[] = {
      {"Authorization: Bearer eyJhbGciOi.payload.sig", "eyJhbGciOi"},
      {"headers {\"Authorization\": \"Bearer tok_123\"}", "tok_123"},
      {"authorization=Basic dXNlcjpwYXNz", "dXNlcjpwYXNz"},
      {"sent bearer abc~def+ghi/=", "abc~def"},
      {"wss://api.example/v1/stream?model=x&token=sk-live-999&lang=en", "sk-live-999"},
      {"https://x/cb?token=t0k3n", "t0k3n"},
      {"callback zidodad-ozarozi://auth/callback?code=c0de&state=s7at3", "c0de"},
      {"callback zidodad-ozarozi://auth/callback?code=c0de&state=s7at3", "s7at3"},
      {"exchange code=abc123 verifier=vvv", "abc123"},
      {"exchange code=abc123 verifier=vvv", "vvv"},
      {"grant_type=authorization_code&code=q1&code_verifier=q2&redirect_uri=r", "q1"},
      {"grant_type=authorization_code&code=q1&code_verifier=q2&redirect_uri=r", "q2"},
      {R"(reply {"id_token":"idt.aaa.bbb","expires":5})", "idt.aaa.bbb"},
      {R"({"code": "x\"y", "verifier":"w"})", "x\\\"y"},
      {R"({"code": "x\"y", "verifier":"w"})", "\"w\""},
  };
  for (const auto& c : cases) {
    std::string out = logging::redact(c.input);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.input << " -> " << out;
    EXPECT_NE(out.find("[REDACTED]"), std::string::npos) << out;
  }
  // Ordinary text is left alone.
  for (std::string_view plain : {"[meeting] recording started for 3f2a", "Decoded 12 codecs", "token count 5"}) {
    EXPECT_EQ(logging::redact(plain), plain);
  }
  EXPECT_EQ(logging::redact("Authorization: Bearer abc"), "Authorization: Bearer [REDACTED]");
}

TEST(Logging, EveryLoggerAndTheDefaultGoThroughRedaction) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n %l %v");
  logging::set_sinks({sink});
  logger("fenlo_lib::auth")->info("[auth] exchanging code=zzz");
  spdlog::info("direct Bearer qqq");
  logging::set_sinks({});
  EXPECT_NE(out.str().find("fenlo_lib::auth info [auth] exchanging code=[REDACTED]"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("direct Bearer [REDACTED]"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("zzz"), std::string::npos);
  EXPECT_EQ(out.str().find("qqq"), std::string::npos);
}

// A process that dies without unwinding never flushes its buffers: each line is in the file at once.
TEST(Logging, AFileHoldsEachLineAsSoonAsItIsLogged) {
  test::TempDir dir;
  const auto path = dir.path() / "fenlo.log";
  auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.native());
  logging::set_sinks({file});
  logger("fenlo_lib::setup")->info("first line");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  logging::set_sinks({});
  EXPECT_NE(text.find("first line"), std::string::npos) << text;
}

TEST(Logging, NetworkTargetsStayAtInfo) {
  logging::set_level(spdlog::level::trace);
  EXPECT_EQ(logger("http")->level(), spdlog::level::info);
  EXPECT_EQ(logger("websocket::frames")->level(), spdlog::level::info);
  EXPECT_EQ(logger("fenlo_lib::audio")->level(), spdlog::level::trace);
  EXPECT_TRUE(logging::is_network_target("tls"));
  EXPECT_FALSE(logging::is_network_target("https_helper"));
  logging::set_level(spdlog::level::err);
  EXPECT_EQ(logger("http")->level(), spdlog::level::err);
  logging::set_level(spdlog::level::info);
}

TEST(Logging, ConcurrentFirstUseGivesOneLoggerPerTarget) {
  std::vector<std::shared_ptr<spdlog::logger>> got(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { got[i] = logger("fenlo_lib::race"); });
  for (auto& t : threads) t.join();
  for (const auto& l : got) EXPECT_EQ(l, spdlog::get("fenlo_lib::race"));
}

}  // namespace
}  // namespace fenlo
