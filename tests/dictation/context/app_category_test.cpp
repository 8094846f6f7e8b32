/*
 * Checks how an application is recognised and classified for a dictation, and how recent dictation
 * texts are kept. An executable's stem is turned into a canonical id, and that id is mapped
 * separately to an application category and a request category. One test follows the whole chain
 * on the fake platform, from foreground window to process, path, id and category. The history of
 * recent texts is tested apart from this, with only a clock.
 */
#include <gtest/gtest.h>

#include "dictation/context/app_category.hpp"
#include "apps/canonical_app_id.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/clocks.hpp"
#include "dictation/context/recent_texts.hpp"

namespace fenlo {
namespace {

// The lookup is case-sensitive and returns unknown stems unchanged, so "Code" stays "Code" while
// "code" becomes "vscode". Callers have to lowercase the stem first.
TEST(CanonicalAppId, ByTable) {
  struct Case {
    std::string_view stem, id;
  };
  constexpr Case kCases[] = {{"code", "vscode"},           {"code - insiders", "vscode"}, {"ms-teams", "teams"},
                             {"windowsterminal", "terminal"}, {"explorer", "windows-shell"}, {"winword", "word"},
                             {"studio64", "android-studio"}, {"Code", "Code"},             {"firefox", "firefox"},
                             {"", ""}};
  for (const auto& c : kCases) EXPECT_EQ(apps::get_canonical_app_id(c.stem), c.id) << c.stem;
}

// The two categories are independent: "outlook" counts as a browser application but as an email
// request. A missing id falls back to kGeneral and kOther.
TEST(AppCategories, ByCanonicalId) {
  struct Case {
    std::optional<std::string> id;
    dictation::context::AppCategory app;
    dictation::context::RequestCategory request;
  };
  const std::vector<Case> cases = {
      {"teams", dictation::context::AppCategory::kSlack, dictation::context::RequestCategory::kChat},
      {"vscode", dictation::context::AppCategory::kTerminal, dictation::context::RequestCategory::kCode},
      {"outlook", dictation::context::AppCategory::kBrowser, dictation::context::RequestCategory::kEmail},
      {"word", dictation::context::AppCategory::kTextEditor, dictation::context::RequestCategory::kOther},
      {"msedge", dictation::context::AppCategory::kBrowser, dictation::context::RequestCategory::kOther},
      {"search", dictation::context::AppCategory::kBrowser, dictation::context::RequestCategory::kOther},  // contains "arc"
      {"zoom", dictation::context::AppCategory::kGeneral, dictation::context::RequestCategory::kChat},
      {"terminal", dictation::context::AppCategory::kTerminal, dictation::context::RequestCategory::kCode},
      {"notepad", dictation::context::AppCategory::kTextEditor, dictation::context::RequestCategory::kOther},
      {std::nullopt, dictation::context::AppCategory::kGeneral, dictation::context::RequestCategory::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dictation::context::classify_app_id(c.id), c.app) << c.id.value_or("none");
    EXPECT_EQ(dictation::context::classify_request_app_id(c.id), c.request) << c.id.value_or("none");
  }
  // The unqualified call is found through the namespace of its enum argument.
  EXPECT_EQ(name(dictation::context::AppCategory::kTextEditor), "text_editor");
  EXPECT_EQ(dictation::context::log_form(dictation::context::RequestCategory::kEmail), "Email");
}

TEST(AppCategories, FromTheForegroundExecutable) {
  platform::fake::FakePlatform p;
  platform::Applications apps(p);
  // Nothing is in the foreground yet, so the category must fall back instead of failing.
  EXPECT_EQ(dictation::context::classify_focused_app(apps), dictation::context::AppCategory::kGeneral);
  p.foreground = 1;
  // The foreground value 1 is the key into windows, and the 7 stored there is the process id
  // looked up in processes.
  p.windows[1] = {7, "Inbox", {}};
  p.processes[7] = "C:\\Program Files\\Microsoft VS Code\\Code.exe";
  EXPECT_EQ(dictation::context::focused_app_canonical_id(apps), "vscode");
  EXPECT_EQ(dictation::context::classify_focused_app(apps), dictation::context::AppCategory::kTerminal);
  EXPECT_EQ(dictation::context::classify_app_name(apps), dictation::context::RequestCategory::kCode);
}

TEST(SessionContext, KeepsTheLastTenWithinTwoThousandBytes) {
  test::StepClock clock;
  dictation::context::SessionContext context(clock);
  // Texts are stored trimmed. The eleventh push drops the oldest, so "dictation 2" comes first.
  for (int i = 1; i <= 11; ++i) context.push_session_context(" dictation " + std::to_string(i) + "\n", "chat");
  auto texts = context.session_history_texts();
  ASSERT_EQ(texts.size(), 10u);
  EXPECT_EQ(texts.front(), "dictation 2");
  EXPECT_EQ(texts.back(), "dictation 11");

  context.clear_session_context();
  EXPECT_TRUE(context.session_history_texts().empty());
  // A text that is blank after trimming takes no place in the history.
  context.push_session_context(" \t\n", "other");
  EXPECT_TRUE(context.session_history_texts().empty());

  // Three texts make 2700 bytes, over the 2000 limit. Dropping the 'a' text leaves 1800, which
  // fits.
  for (char c : {'a', 'b', 'c'}) context.push_session_context(std::string(900, c), "other");
  texts = context.session_history_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0][0], 'b');
  EXPECT_EQ(context.total_bytes(), 1800u);

  context.clear_session_context();
  context.push_session_context(std::string(2500, 'x'), "other");  // kept while it is the only one
  EXPECT_EQ(context.session_history_texts().size(), 1u);
  // Both texts together take 2504 bytes, so the older one goes as soon as it is no longer alone.
  context.push_session_context("next", "other");
  EXPECT_EQ(context.session_history_texts(), std::vector<std::string>{"next"});
}

}  // namespace
}  // namespace fenlo
