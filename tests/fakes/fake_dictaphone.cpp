/*
 * Answers three dictation calls in the same order each: the Authorization header is checked, then
 * an answer set by the test wins, then a default is built from the request or the stored token.
 * The routes share ownership of the fake, so it lives as long as they do. The mutex lets setters
 * run while requests are served; the two tokens are read without it because install sets them
 * before adding the routes.
 */
#include "fakes/fake_dictaphone.hpp"

namespace fenlo::fakes {

std::shared_ptr<FakeDictaphone> FakeDictaphone::install(FakeCloud& cloud, std::string session_token,
                                                        std::string stt_token) {
  auto fake = std::make_shared<FakeDictaphone>();
  fake->session_token_ = std::move(session_token);
  fake->stt_token_ = std::move(stt_token);
  cloud.route("POST", kFakeTokenPath, [fake](const Request& r) { return fake->answer_token(r); });
  cloud.route("POST", kFakePolishPath, [fake](const Request& r) { return fake->answer_polish(r); });
  cloud.route("POST", kFakeSmartPath, [fake](const Request& r) { return fake->answer_smart(r); });
  return fake;
}

void FakeDictaphone::set_token_answer(Response response) {
  std::lock_guard lock(mutex_);
  // Stays in force for every later authorized request until another call replaces it.
  token_ = std::move(response);
}
void FakeDictaphone::set_polish_answer(Response response) {
  std::lock_guard lock(mutex_);
  polish_ = std::move(response);
}
void FakeDictaphone::set_smart_answer(Response response) {
  std::lock_guard lock(mutex_);
  smart_ = std::move(response);
}

bool FakeDictaphone::authorized(const Request& request) const {
  // Any header content passes here, but a request without the header still gets 401.
  if (session_token_.empty()) return request.header("Authorization").has_value();
  return request.header("Authorization") == "Bearer " + session_token_;
}

namespace {
Response unauthorized() { return Response::json({{"error", "unauthorized"}}, 401); }

nlohmann::json body_of(const Request& request) {
  // Unparsable or non-object text becomes an empty object, so fields read from it take their
  // defaults instead of the parse throwing.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  return body.is_object() ? body : nlohmann::json::object();
}
}  // namespace

Response FakeDictaphone::answer_token(const Request& request) {
  if (!authorized(request)) return unauthorized();
  std::lock_guard lock(mutex_);
  if (token_) return *token_;
  return Response::json({{"token", stt_token_}});
}

Response FakeDictaphone::answer_polish(const Request& request) {
  if (!authorized(request)) return unauthorized();
  {
    std::lock_guard lock(mutex_);
    // The copy is made before the lock is released, so a setter may replace the stored answer
    // right after.
    if (polish_) return *polish_;
  }
  auto body = body_of(request);
  std::string text = body.value("text", "");
  // A text of "hi" comes back as polished "hi (polished)" and raw "hi".
  return Response::json({{"polished", text + " (polished)"}, {"raw", text}});
}

Response FakeDictaphone::answer_smart(const Request& request) {
  if (!authorized(request)) return unauthorized();
  {
    std::lock_guard lock(mutex_);
    if (smart_) return *smart_;
  }
  auto body = body_of(request);
  std::string text = body.value("transcribed_text", "");
  return Response::json({{"intent", "dictate"}, {"result_text", text}, {"original_text", nullptr}});
}

void install_dictaphone(FakeCloud& cloud) {
  // The binary keeps it for as long as the routes live.
  static_cast<void>(FakeDictaphone::install(cloud, "", "fake-stt-token"));
}

}  // namespace fenlo::fakes
