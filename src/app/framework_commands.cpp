/*
 * Answers the framework commands a page can call: events, links, clipboard, dialogs, and the look
 * and position of its own window. The dispatcher matches the command name, and the handler checks
 * its arguments before it acts. Window queries and moves then run on the main loop, links and
 * clipboard writes go through run_blocking, and dialogs answer from a callback. Such deferred work
 * takes copies of the reply and the strings it needs, because the request is only a reference and
 * may be gone by then.
 */
#include "app/framework_commands.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"

namespace fenlo::app {
namespace {

using json = desktop::json;

// The pointer leads into the request's own payload and must not be kept past it. Null stands both
// for a payload that is not JSON and for JSON that is not an object.
const json* payload_object(const desktop::InvokeRequest& request) {
  const auto* value = std::get_if<json>(&request.payload);
  return value && value->is_object() ? value : nullptr;
}

// A string argument, or the error the page sees.
Result<std::string> string_arg(const desktop::InvokeRequest& request, std::string_view key) {
  const json* args = payload_object(request);
  if (!args) return fail(fmt::format("invalid args for command {}: expected an object", request.command));
  auto it = args->find(key);
  if (it == args->end() || !it->is_string()) {
    return fail(fmt::format("invalid args `{}` for command {}: expected a string", key, request.command));
  }
  return it->get<std::string>();
}

// Event names pages may use: letters, digits and - / : _ (the names listeners subscribe with).
bool valid_event_name(std::string_view name) {
  // The parameter is unsigned because isalnum is undefined for negative values, which the bytes of
  // non-ASCII text can give as plain char. "note:done-2" passes; "note done" fails on its space.
  return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

void answer(const desktop::Reply& reply, Result<void> outcome) {
  if (outcome) {
    reply.ok(nullptr);
  } else {
    reply.error(outcome.error());
  }
}

void emit_event(const FrameworkServices& services, desktop::InvokeRequest& request, bool to_target) {
  auto event = string_arg(request, "event");
  if (!event) return (void)request.reply.error(event.error());
  if (!valid_event_name(*event)) {
    return (void)request.reply.error(fmt::format(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`: {}", *event));
  }
  // string_arg succeeded above, so the payload is an object and the pointer is not null.
  const json& args = *payload_object(request);
  const json payload = args.contains("payload") ? args["payload"] : json(nullptr);
  // Two cases end as null here: no getter was supplied, or the getter has no app to give.
  auto app = services.app ? services.app() : nullptr;
  if (!app) return (void)request.reply.error("the application is not running");
  if (!to_target) return answer(request.reply, app->emit(*event, payload));
  // A target is a window label, or an object naming one.
  auto target = args.find("target");
  // Both "main" and {label: "main"} select the window main; an absent target or another shape
  // leaves the label empty and is refused.
  std::optional<std::string> label;
  if (target != args.end() && target->is_string()) label = target->get<std::string>();
  if (target != args.end() && target->is_object() && target->contains("label") && (*target)["label"].is_string()) {
    label = (*target)["label"].get<std::string>();
  }
  if (!label) return (void)request.reply.error("invalid args `target` for command plugin:event|emit_to");
  answer(request.reply, app->emit_to(*label, *event, payload));
}

// Finds the window by the label on the request rather than by an argument, so a page acts on its
// own window. Without an app the result is null as well, and the callers then report "window not
// found".
desktop::WindowPtr caller_window(const FrameworkServices& services, const desktop::InvokeRequest& request) {
  auto app = services.app ? services.app() : nullptr;
  return app ? app->get_window(request.window_label) : nullptr;
}

void set_background(const FrameworkServices& services, desktop::InvokeRequest& request) {
  auto color = string_arg(request, "value");
  if (!color) return (void)request.reply.error(color.error());
  auto window = caller_window(services, request);
  if (!window) return (void)request.reply.error("window not found");
  answer(request.reply, window->set_background_color(*color));
}

void set_theme(const FrameworkServices& services, desktop::InvokeRequest& request) {
  const json* args = payload_object(request);
  std::optional<std::string> theme;
  if (args && args->contains("value") && (*args)["value"].is_string()) theme = (*args)["value"].get<std::string>();
  // A missing or null value means following the system, and the window receives an empty theme.
  // "Dark" or 5 is refused, and so is a payload that is not an object, because args is null then.
  const bool follows_system = args && (!args->contains("value") || (*args)["value"].is_null());
  if (!follows_system && (!theme || (*theme != "light" && *theme != "dark"))) {
    return (void)request.reply.error("invalid args `value` for command plugin:window|set_theme: expected "
                                     "\"light\", \"dark\" or null");
  }
  auto window = caller_window(services, request);
  if (!window) return (void)request.reply.error("window not found");
  answer(request.reply, window->set_theme(theme));
}

void start_dragging(const FrameworkServices& services, desktop::InvokeRequest& request) {
  auto window = caller_window(services, request);
  if (!window) return (void)request.reply.error("window not found");
  answer(request.reply, window->start_dragging());
}

// Runs `body` (window -> answer) on the main loop: at once there, else posted, so a page's window
// query never holds a pool thread while the loop is busy.
template <typename F>
void on_caller_window(const FrameworkServices& services, desktop::InvokeRequest& request, F body) {
  auto app = services.app ? services.app() : nullptr;
  if (!app) return (void)request.reply.error("the application is not running");
  // The closure owns what it needs, since it may run after the request has ended. The window is
  // looked up inside it because the window may close while the work waits in the queue.
  auto work = [app, label = request.window_label, reply = request.reply, body = std::move(body)] {
    auto window = app->get_window(label);
    if (!window) return (void)reply.error("window not found");
    Result<json> answer = body(*app, *window);
    if (answer) {
      reply.ok(std::move(*answer));
    } else {
      reply.error(answer.error());
    }
  };
  if (app->on_main_thread()) return work();
  // A refused post means the work will not run, so the answer has to come from here; otherwise the
  // page would get none.
  if (!app->post_to_main(work)) request.reply.error("the application is not running");
}

// Pages measure windows in physical pixels; the window's own operations are logical. The outer
// size includes the window manager's frame (none around the overlays).
json point(double x, double y) { return {{"x", std::lround(x)}, {"y", std::lround(y)}}; }
json extent(double width, double height) { return {{"width", std::lround(width)}, {"height", std::lround(height)}}; }

// The scale turns logical into physical pixels, rounded to the nearest whole: x = 100.5 at scale
// 1.25 is 125.625 and goes out as 126. An unreadable scale fails the query instead of counting as
// 1.
Result<json> outer_position(desktop::Window& window) {
  auto scale = window.scale_factor();
  if (!scale) return fail(scale.error());
  auto p = window.position();
  if (!p) return fail(p.error());
  return point(p->x * *scale, p->y * *scale);
}

Result<json> outer_size(desktop::Window& window) {
  auto scale = window.scale_factor();
  if (!scale) return fail(scale.error());
  auto s = window.outer_size();
  if (!s) return fail(s.error());
  return extent(s->width * *scale, s->height * *scale);
}

// Areas go out rounded but not multiplied by the scale, unlike the window queries above, and the
// factor travels beside them. An empty name becomes null.
json monitor_json(const desktop::MonitorInfo& m) {
  return {{"name", m.name.empty() ? json(nullptr) : json(m.name)},
          {"position", point(m.area.x, m.area.y)},
          {"size", extent(m.area.width, m.area.height)},
          {"workArea",
           {{"position", point(m.work_area.x, m.work_area.y)},
            {"size", extent(m.work_area.width, m.work_area.height)}}},
          {"scaleFactor", m.area.scale_factor}};
}

// {value: {Physical: {x, y}}} or {value: {Logical: {x, y}}}.
Result<std::pair<desktop::Position, bool>> position_arg(const desktop::InvokeRequest& request) {
  constexpr std::string_view kShape =
      "invalid args `value` for command plugin:window|set_position: expected {Physical: {x, y}} or {Logical: {x, y}}";
  const json* args = payload_object(request);
  if (!args || !args->contains("value") || !(*args)["value"].is_object()) return fail(std::string(kShape));
  const json& value = (*args)["value"];
  // Exactly one key may be present, so an object with both Physical and Logical is refused. This
  // is also what lets value.begin() below stand for the entry without asking which of the two
  // names it has.
  if (value.size() != 1) return fail(std::string(kShape));
  const bool physical = value.contains("Physical");
  if (!physical && !value.contains("Logical")) return fail(std::string(kShape));
  const json& p = value.begin().value();
  if (!p.is_object() || !p.contains("x") || !p.contains("y") || !p["x"].is_number() || !p["y"].is_number()) {
    return fail(std::string(kShape));
  }
  const double x = p["x"].get<double>(), y = p["y"].get<double>();
  // Comes before the range check because comparisons with NaN are false, so NaN would pass that
  // one.
  if (!std::isfinite(x) || !std::isfinite(y)) return fail(std::string(kShape));
  // The window systems take whole pixels in an int: far beyond any screen is refused, not wrapped.
  constexpr double kFarthest = 1'000'000;
  // The limit itself is allowed: 1000000 and -1000000 pass, 1000001 is refused. The number is
  // tested as the page gave it, before any division by the scale.
  if (std::abs(x) > kFarthest || std::abs(y) > kFarthest) {
    return fail("invalid args `value` for command plugin:window|set_position: x and y must lie within 1000000 pixels");
  }
  return std::pair{desktop::Position{x, y}, physical};
}

void set_position(const FrameworkServices& services, desktop::InvokeRequest& request) {
  auto target = position_arg(request);
  if (!target) return (void)request.reply.error(target.error());
  on_caller_window(services, request, [target = *target](desktop::App&, desktop::Window& window) -> Result<json> {
    auto [p, physical] = target;
    if (physical) {
      auto scale = window.scale_factor();
      if (!scale) return fail(scale.error());
      // Converted on the main loop with the window's scale at that moment: physical x = 300 at
      // scale 1.5 becomes logical 200. Logical input skips this step.
      p = {p.x / *scale, p.y / *scale};
    }
    if (auto moved = window.set_position(p); !moved) return fail(moved.error());
    return json(nullptr);
  });
}

void window_query(const FrameworkServices& services, desktop::InvokeRequest& request) {
  const std::string& name = request.command;
  // Capturing the reference by value copies the command text, so name stays valid when the query
  // runs later.
  on_caller_window(services, request, [name](desktop::App& app, desktop::Window& window) -> Result<json> {
    if (name == "plugin:window|outer_position") return outer_position(window);
    if (name == "plugin:window|outer_size") return outer_size(window);
    if (name == "plugin:window|scale_factor") {
      auto scale = window.scale_factor();
      if (!scale) return fail(scale.error());
      return json(*scale);
    }
    // Reached for the one name left, available_monitors. A further query name routed here by
    // dispatch_framework_command needs its own branch above, or it would be answered with the
    // monitor list.
    json list = json::array();
    for (const auto& m : app.available_monitors()) list.push_back(monitor_json(m));
    return list;
  });
}

void open_link(const FrameworkServices& services, desktop::InvokeRequest& request) {
  auto url = string_arg(request, "path");
  if (!url) return (void)request.reply.error(url.error());
  // Pages may open only web, mail and chat links; the core's own opens do not come this way.
  if (auto allowed = desktop::check_page_open_url(*url); !allowed) {
    return (void)request.reply.error(allowed.error());
  }
  auto app = services.app ? services.app() : nullptr;
  if (!app) return (void)request.reply.error("the application is not running");
  // A link refused by the check above is never queued. The opener's result becomes the reply once
  // the queued work has run.
  services.run_blocking([app, link = *url, reply = request.reply] { answer(reply, app->opener().open(link)); });
}

void write_clipboard(const FrameworkServices& services, desktop::InvokeRequest& request) {
  auto text = string_arg(request, "text");
  if (!text) return (void)request.reply.error(text.error());
  if (!services.clipboard) return (void)request.reply.error("the clipboard is not available");
  services.run_blocking([clipboard = services.clipboard, text = std::move(*text), reply = request.reply] {
    answer(reply, clipboard->write_clipboard_text(text));
  });
}

// Rich text and the plain text apps without HTML paste; a page that gives no text gets its HTML
// there, as written.
void write_clipboard_html(const FrameworkServices& services, desktop::InvokeRequest& request) {
  auto html = string_arg(request, "html");
  if (!html) return (void)request.reply.error(html.error());
  const json& args = *payload_object(request);
  std::string text = *html;
  // The order decides: a string in altText wins and altHtml is then not looked at. Null counts as
  // absent, so altText null with altHtml "Hi" makes "Hi" the plain text; with neither, the HTML
  // assigned above remains.
  for (std::string_view key : {"altText", "altHtml"}) {
    if (!args.contains(key) || args[key].is_null()) continue;
    if (!args[key].is_string()) {
      return (void)request.reply.error(
          fmt::format("invalid args `{}` for command {}: expected a string", key, request.command));
    }
    text = args[key].get<std::string>();
    break;
  }
  if (!services.clipboard) return (void)request.reply.error("the clipboard is not available");
  services.run_blocking([clipboard = services.clipboard, html = std::move(*html), text = std::move(text),
                         reply = request.reply] { answer(reply, clipboard->write_clipboard_html(html, text)); });
}

// The extensions a filter may name: letters, digits, - _ + (no pattern the dialog would read
// otherwise), or "*" for every file.
bool valid_extension(std::string_view extension) {
  // "pdf" and "*" pass; ".pdf" and "tar.gz" fail on the dot, and an empty extension fails too.
  return extension == "*" || (!extension.empty() && std::ranges::all_of(extension, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '+';
  }));
}

Result<desktop::OpenFileRequest> open_request_of(const json& options) {
  desktop::OpenFileRequest out;
  // Three outcomes: an empty optional for a missing or null key, the text, or an error for another
  // type. The outer result therefore has to be tested before the inner one is used.
  auto text = [&](std::string_view key) -> Result<std::optional<std::string>> {
    if (!options.contains(key) || options[key].is_null()) return std::optional<std::string>{};
    if (!options[key].is_string()) return fail(fmt::format("invalid args `{}` for command plugin:dialog|open: expected a string", key));
    return std::optional<std::string>(options[key].get<std::string>());
  };
  auto title = text("title");
  if (!title) return fail(title.error());
  out.title = title->value_or("");
  auto folder = text("defaultPath");
  if (!folder) return fail(folder.error());
  out.folder = *folder;
  out.multiple = options.value("multiple", false);
  if (auto filters = options.find("filters"); filters != options.end() && !filters->is_null()) {
    constexpr std::string_view kShape =
        "invalid args `filters` for command plugin:dialog|open: expected [{name, extensions}] with plain extensions";
    if (!filters->is_array()) return fail(std::string(kShape));
    for (const auto& f : *filters) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array()) {
        return fail(std::string(kShape));
      }
      desktop::FileFilter filter{f["name"].get<std::string>(), {}};
      for (const auto& e : f["extensions"]) {
        // The type test has to come first, as get_ref throws on a value that is not a string. One
        // bad extension refuses the whole request, not just its filter.
        if (!e.is_string() || !valid_extension(e.get_ref<const std::string&>())) return fail(std::string(kShape));
        filter.extensions.push_back(e.get<std::string>());
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

// The file-open dialog: the chosen path (a list with `multiple`), or null when the user cancelled.
void open_dialog(const FrameworkServices& services, desktop::InvokeRequest& request) {
  const json* args = payload_object(request);
  // Missing and null options both become an empty object, which asks for a single file without
  // title or filters. Other non-objects land here too and are refused just below.
  const json options = args && args->contains("options") && (*args)["options"].is_object() ? (*args)["options"]
                                                                                           : json::object();
  if (args && args->contains("options") && !(*args)["options"].is_object() && !(*args)["options"].is_null()) {
    return (void)request.reply.error("invalid args `options` for command plugin:dialog|open: expected an object");
  }
  for (std::string_view key : {"multiple", "directory"}) {
    if (options.contains(key) && !options[key].is_boolean() && !options[key].is_null()) {
      return (void)request.reply.error(
          fmt::format("invalid args `{}` for command plugin:dialog|open: expected a boolean", key));
    }
  }
  auto open = open_request_of(options);
  if (!open) return (void)request.reply.error(open.error());
  auto app = services.app ? services.app() : nullptr;
  if (!app) return (void)request.reply.error("the application is not running");
  // Read before open is moved into open_files, and captured by value for callbacks that may run
  // after this function returns.
  const bool multiple = open->multiple;
  if (options.value("directory", false) == true) {
    return app->dialogs().pick_folder(open->title, [reply = request.reply, multiple](std::optional<std::string> folder) {
      if (!folder) return (void)reply.ok(nullptr);
      reply.ok(multiple ? json::array({*folder}) : json(*folder));
    });
  }
  app->dialogs().open_files(std::move(*open), [reply = request.reply, multiple](Result<std::vector<std::string>> files) {
    if (!files) return (void)reply.error(files.error());
    // An empty list is the cancelled dialog. Testing it first keeps front() off an empty vector,
    // where its behaviour is undefined.
    if (files->empty()) return (void)reply.ok(nullptr);
    reply.ok(multiple ? json(*files) : json(files->front()));
  });
}

}  // namespace

// True means a handler here took the request and replies now or from deferred work. False from the
// last branch leaves the reply unused, so the caller must see to an answer.
bool dispatch_framework_command(const FrameworkServices& services, desktop::InvokeRequest& request) {
  const std::string& name = request.command;
  if (name == "plugin:app|version") {
    request.reply.ok(services.version);
  } else if (name == "plugin:shell|open") {
    open_link(services, request);
  } else if (name == "plugin:clipboard-manager|write_text") {
    write_clipboard(services, request);
  } else if (name == "plugin:clipboard-manager|write_html") {
    write_clipboard_html(services, request);
  } else if (name == "plugin:event|emit") {
    emit_event(services, request, false);
  } else if (name == "plugin:event|emit_to") {
    emit_event(services, request, true);
  } else if (name == "plugin:window|set_background_color" || name == "plugin:webview|set_webview_background_color") {
    // One webview fills each window, so both colours are the one behind the page.
    set_background(services, request);
  } else if (name == "plugin:window|set_theme") {
    set_theme(services, request);
  } else if (name == "plugin:dialog|open") {
    open_dialog(services, request);
  } else if (name == "plugin:window|start_dragging") {
    start_dragging(services, request);
  } else if (name == "plugin:window|set_position") {
    set_position(services, request);
  } else if (name == "plugin:window|outer_position" || name == "plugin:window|outer_size" ||
             name == "plugin:window|scale_factor" || name == "plugin:window|available_monitors") {
    window_query(services, request);
  } else if (name.starts_with("plugin:http|") && services.fetches) {
    // The fetch service decides itself whether it takes the command; without one, these names fall
    // through to false.
    return services.fetches->dispatch(request);
  } else {
    return false;
  }
  return true;
}

}  // namespace fenlo::app
