/*
 * Hands closures to the GLib main loop as one-shot sources, and cuts the path out of a URI. Each
 * closure travels in a heap-allocated Task that its source owns: run_task calls it and ends the
 * source, and drop_task frees it when the source is destroyed.
 */
#include "desktop/gtk/main_loop.hpp"

#include <glib.h>

#include <string_view>

namespace fenlo::desktop::gtk {

namespace {

struct Task {
  std::function<void()> fn;
};

gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  if (task->fn) task->fn();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task{std::move(fn)}, drop_task);
}

void post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_task, new Task{std::move(fn)},
                     drop_task);
}

std::string path_of(const char* uri) {
  std::string_view u = uri ? uri : "";
  auto scheme_end = u.find("://");
  // Without "://" the path starts after the first colon, so "about:blank" gives "blank"; with no
  // colon, npos + 1 wraps to 0 and the whole string is kept.
  std::string_view rest = scheme_end == std::string_view::npos ? u.substr(u.find(':') + 1) : u.substr(scheme_end + 3);
  if (scheme_end != std::string_view::npos) {
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  auto cut = rest.find_first_of("?#");
  return std::string(rest.substr(0, cut));
}


}  // namespace fenlo::desktop::gtk
