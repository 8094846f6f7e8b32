// The service's dictation calls as the fake cloud plays them: "/api/dictaphone/token" mints the
// speech-to-text token, "/api/dictaphone/polish" and "/api/dictaphone/smart" rewrite a text. Each
// answers from what the test set (a JSON value, or any response) and checks the bearer token.
// Failures (status, drop, slow answer, garbage) come from FakeCloud::inject on the same paths.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

inline constexpr const char* kFakeTokenPath = "/api/dictaphone/token";
inline constexpr const char* kFakePolishPath = "/api/dictaphone/polish";
inline constexpr const char* kFakeSmartPath = "/api/dictaphone/smart";

class FakeDictaphone {
 public:
  // Only "Bearer {session_token}" is accepted (401 otherwise); an empty session token accepts any.
  // The token call answers {"token": stt_token}.
  static std::shared_ptr<FakeDictaphone> install(FakeCloud& cloud, std::string session_token,
                                                 std::string stt_token);

  // Replace an answer. Without one: polish answers the text with " (polished)" appended, smart
  // answers a dictation of the transcribed text.
  void set_token_answer(Response response);
  void set_polish_answer(Response response);
  void set_smart_answer(Response response);

  Response answer_token(const Request& request);
  Response answer_polish(const Request& request);
  Response answer_smart(const Request& request);

 private:
  bool authorized(const Request& request) const;

  std::string session_token_;
  std::string stt_token_;
  mutable std::mutex mutex_;
  std::optional<Response> token_;
  std::optional<Response> polish_;
  std::optional<Response> smart_;
};

// The fake cloud binary's endpoints: any session token, speech-to-text token "fake-stt-token".
void install_dictaphone(FakeCloud& cloud);

}  // namespace fenlo::fakes
