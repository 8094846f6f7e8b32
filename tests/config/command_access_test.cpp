// Which framework commands each window may call, and where the framework's fetch may go.
#include <gtest/gtest.h>

#include "config/command_access.hpp"

namespace fenlo::config {
namespace {

// Asks the access table the two questions in the order a call meets them. check_command decides by
// command, window and whether the page is the app's own, and returns the grants that applied;
// check_fetch_url then takes those grants and decides on the address. The fixture builds the table
// for the domain fenlo.app, and the last test builds one with an extra test origin.
class CommandAccess : public ::testing::Test {
 protected:
  const AccessTable& table() const { return table_; }
  // GoogleTest makes a new fixture object for each test, so the table is built afresh every time.
  AccessTable table_ = build_access_table("fenlo.app");
};

TEST_F(CommandAccess, TableHasTheGrantedShape) {
  // 120 commands share 126 entries, so some have more than one. With exact totals, a grant added
  // or dropped by itself fails here.
  EXPECT_EQ(table().allowed.size(), 120u);
  std::size_t entries = 0;
  for (const auto& [_, list] : table().allowed) entries += list.size();
  EXPECT_EQ(entries, 126u);
  EXPECT_EQ(table().allowed.at("plugin:http|fetch_send").back().scope, 3u);
  EXPECT_EQ(table().allowed.at("plugin:http|fetch_cancel_body").back().scope, 5u);
  EXPECT_EQ(table().scopes.size(), 5u);
}

TEST_F(CommandAccess, AllowsAndRefusesByCommandAndWindow) {
  struct Case {
    const char* command;
    bool allowed;
  };
  // Refusals sit beside grants of the same plugin, such as set_position and set_size, to show that
  // access goes by the single command and not by the plugin.
  const Case cases[] = {
      {"plugin:window|start_dragging", true}, {"plugin:window|set_position", true},
      {"plugin:window|set_theme", true},      {"plugin:window|hide", false},
      {"plugin:window|show", false},          {"plugin:window|close", false},
      {"plugin:window|set_size", false},      {"plugin:window|set_focus", false},
      {"plugin:process|restart", true},       {"plugin:process|exit", false},
      {"plugin:log|log", false},              {"plugin:clipboard-manager|write_text", true},
      {"plugin:clipboard-manager|read_image", false}, {"plugin:shell|open", true},
      {"plugin:shell|execute", false},        {"plugin:shell|spawn", false},
      {"plugin:dialog|save", true},           {"plugin:event|listen", true},
      {"plugin:webview|create_webview_window", false}, {"plugin:nothing|here", false},
  };
  for (auto window : kGrantedWindows) {
    for (const auto& c : cases) {
      // The last argument says whether the page is the app's own. The answers must be the same for
      // every granted window.
      auto result = check_command(table(), c.command, window, true);
      EXPECT_EQ(result.has_value(), c.allowed) << c.command << " in " << window;
      if (!result) {
        EXPECT_EQ(result.error(), std::string("Command ") + c.command + " not allowed by ACL");
      }
    }
  }
  // Goes through the whole table, so a newly granted command is covered too: a window outside the
  // granted ones gets none of them, and neither does a remote page in the main window.
  for (const auto& [key, _] : table().allowed) {
    EXPECT_EQ(check_command(table(), key, "settings-popup", true).error(),
              "Command " + key + " not allowed by ACL");
    EXPECT_FALSE(check_command(table(), key, "main", false)) << "remote page: " << key;
  }
}

TEST_F(CommandAccess, OwnCommandsPassOnlyFromTheAppsPages) {
  // An own command is let through whatever the window label, and with no grants attached, because
  // no table entry was needed.
  auto local = check_command(table(), "get_user_settings", "anything", true);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->empty());
  EXPECT_EQ(check_command(table(), "get_user_settings", "main", false).error(),
            "Command get_user_settings not allowed by ACL");
}

TEST_F(CommandAccess, FetchScope) {
  auto grants = check_command(table(), "plugin:http|fetch", "main", true);
  ASSERT_TRUE(grants);
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://fenlo.app/", true},
      {"https://fenlo.app/api/agent/ask-meeting?x=1#y", true},
      {"https://app.eu.fenlo.app/changelog.json", true},
      {"https://evilfenlo.app/", false},
      {"https://fenlo.app.evil.test/", false},
      {"http://fenlo.app/", false},
      {"http://app.fenlo.app/", false},
      {"https://localhost/", false},
      {"http://localhost:5173/", true},
      {"http://localhost:8080/x", true},
      {"http://localhost/", true},
      {"https://example.test/", false},
      {"http://127.0.0.1:4100/api/agent/ask-meeting", false},
  };
  for (const auto& c : cases) {
    auto checked = check_fetch_url(table(), *grants, c.url);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
    if (!checked) {
      EXPECT_EQ(checked.error(), std::string("url not allowed on the configured scope: ") + c.url);
    }
  }
}

TEST(CommandAccessTestRun, TheServiceStandInOfATestRunIsInTheFetchScopeAndNothingElseOnItsHost) {
  // The optional second argument adds one origin to the fetch scope.
  const AccessTable table = build_access_table("fenlo.app", std::string("http://127.0.0.1:4100"));
  auto grants = check_command(table, "plugin:http|fetch", "main", true);
  ASSERT_TRUE(grants);
  // Any path under that origin passes, while another port or scheme on the same host does not:
  // 4100 is admitted and 4101 refused.
  EXPECT_TRUE(check_fetch_url(table, *grants, "http://127.0.0.1:4100/api/agent/ask-meeting"));
  EXPECT_FALSE(check_fetch_url(table, *grants, "http://127.0.0.1:4101/"));
  EXPECT_FALSE(check_fetch_url(table, *grants, "https://127.0.0.1:4100/"));
  // The extra origin adds to the normal scope and does not replace it.
  EXPECT_TRUE(check_fetch_url(table, *grants, "https://fenlo.app/"));
}

}  // namespace
}  // namespace fenlo::config
