/*
 * Builds a table of grants keyed by command name and answers from it whether a page may run a
 * command and, for the HTTP fetch, whether it may reach a URL. A request enters at
 * AccessAuthority::admit, which has check_command pick the grant entries fitting the window and
 * the page's origin, then hands those same entries to check_fetch_url, where their scope ids lead
 * to the URL patterns. A framework command without a fitting entry, or a fetch without a fitting
 * pattern, is refused. The checks only read the table, so build_access_table has to fill it
 * completely beforehand.
 */
#include "config/command_access.hpp"

#include <fmt/format.h>

#include "net/web_url.hpp"

namespace fenlo::config {
namespace {

// Holds views only, which works because the names are string literals in granted_commands. A name
// composed at run time would need an owner that lives as long as the static list.
struct ModuleGrant {
  std::string_view module;
  std::vector<std::string_view> commands;
};

// Granted to all five windows, by module as the page calls them.
const std::vector<ModuleGrant>& granted_commands() {
  // Built once, on the first call. Module and command are later joined into the key, so "path"
  // with "join" grants plugin:path|join; a framework command missing here gets no key and is
  // refused.
  static const std::vector<ModuleGrant> kGrants = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "framework_version", "version"}},
      {"clipboard-manager", {"read_text", "write_html", "write_text"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"global-shortcut", {"is_registered", "register", "unregister"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "set_webview_background_color",
                   "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                  "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                  "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                  "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                  "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor",
                  "scene_identifier", "set_background_color", "set_position", "set_theme",
                  "start_dragging", "theme", "title"}},
  };
  return kGrants;
}

// The fetch commands' scopes, numbered in the order of the http module's default set.
constexpr std::string_view kFetchScopeOrder[] = {"fetch", "fetch_cancel", "fetch_send",
                                                 "fetch_read_body", "fetch_cancel_body"};

// Matches the whole text, with exact case. For "*.b" against "x.b" the star first takes nothing
// and '.' fails against 'x'; then it takes "x" and the rest, ".b", matches.
bool glob(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    // The end position is included so that a star can take all the remaining text, or match an
    // empty one.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (glob(pattern.substr(1), text.substr(i))) return true;
    }
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && glob(pattern.substr(1), text.substr(1));
}

std::string not_allowed(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

}  // namespace

// Every listed command gets the same entry: local pages, all five windows, no scope. The scoped
// fetch entries are added beside it, so plugin:http|fetch ends with two entries, one unscoped and
// one with scope 1.
AccessTable build_access_table(std::string_view service_domain, const std::optional<std::string>& test_service_origin) {
  AccessTable table;
  GrantEntry entry;
  for (auto label : kGrantedWindows) entry.windows.emplace_back(label);
  for (const auto& grant : granted_commands()) {
    for (auto command : grant.commands) {
      table.allowed[fmt::format("plugin:{}|{}", grant.module, command)].push_back(entry);
    }
  }
  // The dialog module is granted by its default set and `save` once more: a second, identical entry.
  table.allowed["plugin:dialog|save"].push_back(entry);
  // Both https patterns are needed: for example.com, the first demands a dot before the domain, so
  // it admits api.example.com but not example.com itself.
  CommandScope fetch_scope{{fmt::format("https://*.{}", service_domain),
                            fmt::format("https://{}", service_domain), "http://localhost:*"},
                           {}};
  if (test_service_origin) fetch_scope.allow.push_back(*test_service_origin);
  for (std::size_t i = 0; i < std::size(kFetchScopeOrder); ++i) {
    // Ids count from 1 in array order, so fetch has 1 and fetch_cancel_body has 5; each id owns a
    // copy of the same patterns.
    std::uint64_t id = i + 1;
    GrantEntry scoped = entry;
    scoped.scope = id;
    table.allowed[fmt::format("plugin:http|{}", kFetchScopeOrder[i])].push_back(scoped);
    table.scopes[id] = fetch_scope;
  }
  return table;
}

Result<std::vector<GrantEntry>> check_command(const AccessTable& table, std::string_view name,
                                              std::string_view window, bool local) {
  const std::string key(name);
  if (!name.starts_with("plugin:")) {
    // The app's own commands: straight to the dispatcher from the app's own pages only.
    if (local && !table.app_commands_listed) return std::vector<GrantEntry>{};
  }
  // A denied key refuses the command for every window, whatever its entries say, and wins over a
  // grant.
  if (table.denied.contains(key)) return fail(not_allowed(name));
  auto it = table.allowed.find(key);
  if (it == table.allowed.end()) return fail(not_allowed(name));
  std::vector<GrantEntry> kept;
  for (const auto& e : it->second) {
    // The origin must be equal, so a grant for local pages does not serve a remote one, nor the
    // other way round.
    if (e.local != local) continue;
    for (const auto& w : e.windows) {
      if (glob(w, window)) {
        kept.push_back(e);
        // One fitting label is enough; going on could add the same entry twice.
        break;
      }
    }
  }
  if (kept.empty()) return fail(not_allowed(name));
  return kept;
}

// Scheme, host, port and path are compared separately, so a star in the host cannot reach into the
// path. A URL that does not parse matches no pattern.
bool url_pattern_matches(std::string_view pattern, std::string_view url_text) {
  auto url = net::parse_web_url(url_text);
  if (!url) return false;
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = pattern.substr(0, sep);
  std::string_view rest = pattern.substr(sep + 3);
  std::size_t path_at = rest.find('/');
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // Splitting at the last colon keeps a bracketed address whole: "[::1]:4567" gives host "[::1]"
  // and port "4567".
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!glob(scheme, url->scheme())) return false;
  if (!glob(host, url->encoded_host())) return false;
  std::string url_port = url->has_port() ? std::string(url->port()) : std::string();
  // A pattern without a port accepts only a URL without one, while ":*" accepts any port and also
  // none.
  if (!glob(port.value_or(""), url_port)) return false;
  if (!path.empty() && path != "/" && !glob(path, url->encoded_path())) return false;
  return true;
}

Result<void> check_fetch_url(const AccessTable& table, const std::vector<GrantEntry>& entries,
                             std::string_view url) {
  // These views point into the table's scopes, which must stay unchanged until the matching is
  // done.
  std::vector<std::string_view> allow;
  std::vector<std::string_view> deny;
  for (const auto& e : entries) {
    if (!e.scope) continue;
    auto it = table.scopes.find(*e.scope);
    if (it == table.scopes.end()) continue;
    allow.insert(allow.end(), it->second.allow.begin(), it->second.allow.end());
    deny.insert(deny.end(), it->second.deny.begin(), it->second.deny.end());
  }
  auto matches = [&](const std::vector<std::string_view>& patterns) {
    for (auto p : patterns) {
      if (url_pattern_matches(p, url)) return true;
    }
    return false;
  };
  // Deny patterns win over allow patterns. With no scoped entry both lists are empty and the URL
  // is refused, so an unscoped grant alone never opens an address.
  if (matches(deny) || !matches(allow)) {
    return fail(fmt::format("url not allowed on the configured scope: {}", url));
  }
  return {};
}

Result<void> AccessAuthority::admit(const desktop::InvokeRequest& request, bool local) const {
  auto entries = check_command(table_, request.command, request.window_label, local);
  if (!entries) return fail(entries.error());
  if (request.command != "plugin:http|fetch") return {};
  // The other fetch commands name a request this one opened; only this one carries a URL.
  const auto* args = std::get_if<desktop::json>(&request.payload);
  // Stays null unless the payload is a JSON object with a string at clientConfig.url; a fetch of
  // any other shape is refused below. When set, it points into the request, so nothing is copied.
  const desktop::json* url = nullptr;
  if (args && args->is_object()) {
    if (auto config = args->find("clientConfig"); config != args->end() && config->is_object()) {
      if (auto u = config->find("url"); u != config->end() && u->is_string()) url = &*u;
    }
  }
  if (url == nullptr) return fail("The fetch request has no URL");
  return check_fetch_url(table_, *entries, url->get_ref<const std::string&>());
}

}  // namespace fenlo::config
