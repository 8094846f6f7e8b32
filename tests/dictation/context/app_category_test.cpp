#include <gtest/gtest.h>

#include "dictation/context/app_category.hpp"
#include "meeting/canonical_app_id.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/clocks.hpp"
#include "dictation/context/recent_texts.hpp"

namespace fenlo {
namespace {

TEST(CanonicalAppId, ByTable) {
  struct Case {
    std::string_view stem, id;
  };
  constexpr Case kCases[] = {{"code", "vscode"},           {"code - insiders", "vscode"}, {"ms-teams", "teams"},
                             {"windowsterminal", "terminal"}, {"explorer", "windows-shell"}, {"winword", "word"},
                             {"studio64", "android-studio"}, {"Code", "Code"},             {"firefox", "firefox"},
                             {"", ""}};
  for (const auto& c : kCases) EXPECT_EQ(meeting::get_canonical_app_id(c.stem), c.id) << c.stem;
}

TEST(AppCategories, ByCanonicalId) {
  struct Case {
    std::optional<std::string> id;
    AppCategory app;
    RequestCategory request;
  };
  const std::vector<Case> cases = {
      {"teams", AppCategory::kSlack, RequestCategory::kChat},
      {"vscode", AppCategory::kTerminal, RequestCategory::kCode},
      {"outlook", AppCategory::kBrowser, RequestCategory::kEmail},
      {"word", AppCategory::kTextEditor, RequestCategory::kOther},
      {"msedge", AppCategory::kBrowser, RequestCategory::kOther},
      {"search", AppCategory::kBrowser, RequestCategory::kOther},  // contains "arc"
      {"zoom", AppCategory::kGeneral, RequestCategory::kChat},
      {"terminal", AppCategory::kTerminal, RequestCategory::kCode},
      {"notepad", AppCategory::kTextEditor, RequestCategory::kOther},
      {std::nullopt, AppCategory::kGeneral, RequestCategory::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_app_id(c.id), c.app) << c.id.value_or("none");
    EXPECT_EQ(classify_request_app_id(c.id), c.request) << c.id.value_or("none");
  }
  EXPECT_EQ(name(AppCategory::kTextEditor), "text_editor");
  EXPECT_EQ(log_form(RequestCategory::kEmail), "Email");
}

TEST(AppCategories, FromTheForegroundExecutable) {
  platform::fake::FakePlatform p;
  platform::Applications apps(p);
  EXPECT_EQ(classify_focused_app(apps), AppCategory::kGeneral);
  p.foreground = 1;
  p.windows[1] = {7, "Inbox", {}};
  p.processes[7] = "C:\\Program Files\\Microsoft VS Code\\Code.exe";
  EXPECT_EQ(focused_app_canonical_id(apps), "vscode");
  EXPECT_EQ(classify_focused_app(apps), AppCategory::kTerminal);
  EXPECT_EQ(classify_app_name(apps), RequestCategory::kCode);
}

TEST(SessionContext, KeepsTheLastTenWithinTwoThousandBytes) {
  test::StepClock clock;
  SessionContext context(clock);
  for (int i = 1; i <= 11; ++i) context.push_session_context(" dictation " + std::to_string(i) + "\n", "chat");
  auto texts = context.session_history_texts();
  ASSERT_EQ(texts.size(), 10u);
  EXPECT_EQ(texts.front(), "dictation 2");
  EXPECT_EQ(texts.back(), "dictation 11");

  context.clear_session_context();
  EXPECT_TRUE(context.session_history_texts().empty());
  context.push_session_context(" \t\n", "other");
  EXPECT_TRUE(context.session_history_texts().empty());

  for (char c : {'a', 'b', 'c'}) context.push_session_context(std::string(900, c), "other");
  texts = context.session_history_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0][0], 'b');
  EXPECT_EQ(context.total_bytes(), 1800u);

  context.clear_session_context();
  context.push_session_context(std::string(2500, 'x'), "other");  // kept while it is the only one
  EXPECT_EQ(context.session_history_texts().size(), 1u);
  context.push_session_context("next", "other");
  EXPECT_EQ(context.session_history_texts(), std::vector<std::string>{"next"});
}

}  // namespace
}  // namespace fenlo
