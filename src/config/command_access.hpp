// Which framework commands (`plugin:<module>|<command>`) each window's page may call, and which
// URLs the framework's HTTP fetch may reach. Fixed at build time; the desktop layer's bridge asks
// check_command for every call from a page and check_fetch_url before every fetch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"
#include "base/result.hpp"

namespace fenlo::config {

// The five windows the grant names, in the grant's order.
inline constexpr std::string_view kGrantedWindows[] = {"auth", "dictation-overlay", "main",
                                                       "meeting-overlay", "tray-popup"};

struct GrantEntry {
  bool local = true;  // the app's own pages only
  std::vector<std::string> windows;
  std::optional<std::uint64_t> scope;
  bool operator==(const GrantEntry&) const = default;
};

struct CommandScope {
  std::vector<std::string> allow;  // URL patterns
  std::vector<std::string> deny;
};

struct AccessTable {
  std::map<std::string, std::vector<GrantEntry>> allowed;  // by command key
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<std::uint64_t, CommandScope> scopes;
  bool app_commands_listed = false;  // the app's own commands are not in the table
};

// The table of this build; `service_domain` is the domain the service's hosts live under.
// `test_service_origin`, when given, is the loopback stand-in of the service in test runs (already
// checked to be an http(s) origin on a loopback host): the pages' fetch may reach it too.
AccessTable build_access_table(std::string_view service_domain,
                               const std::optional<std::string>& test_service_origin = std::nullopt);

// The grant entries that admit `name` from a page of `window` (local: the app's own content).
// Framework commands without a grant, and the app's own commands from a remote page, fail with
// "Command <name> not allowed by ACL". The app's own commands from a local page pass with no
// entries: the dispatcher answers them.
Result<std::vector<GrantEntry>> check_command(const AccessTable& table, std::string_view name,
                                              std::string_view window, bool local);

// For an admitted fetch command: the URL must match an allow pattern of the entries' scopes and
// no deny pattern, else "url not allowed on the configured scope: <url>".
Result<void> check_fetch_url(const AccessTable& table, const std::vector<GrantEntry>& entries,
                             std::string_view url);

// A scope pattern ("https://*.example.com", "http://localhost:*") against a URL: `*` matches any
// run of characters in the host and port; a pattern without a path or with "/" matches any path,
// and any query and fragment.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// The access check the desktop layer's bridge runs for every command from a page: the table
// for the command and the calling window's label, then, for an HTTP fetch, the fetch scope for
// its URL (`clientConfig.url` of the fetch's arguments).
class AccessAuthority final : public desktop::CommandAccess {
 public:
  explicit AccessAuthority(AccessTable table) : table_(std::move(table)) {}
  Result<void> admit(const desktop::InvokeRequest& request, bool local) const override;
  const AccessTable& table() const { return table_; }

 private:
  AccessTable table_;
};

}  // namespace fenlo::config
