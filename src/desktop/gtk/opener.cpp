/*
 * Launches the desktop's default application for a URL, first turning an argument without a colon
 * into a file URI; GLib's message becomes the error text.
 */
#include "desktop/gtk/opener.hpp"

#include <gio/gio.h>
#include <glib.h>

#include <string>

namespace fenlo::desktop::gtk {

Result<void> GtkOpener::open(std::string_view url_or_path) {
  std::string target(url_or_path);
  if (target.find("://") == std::string::npos && target.find(':') == std::string::npos) {
    GError* error = nullptr;
    char* uri = g_filename_to_uri(target.c_str(), nullptr, &error);
    if (!uri) {
      std::string message = error ? error->message : "invalid path";
      g_clear_error(&error);
      return fail(message);
    }
    target = uri;
    g_free(uri);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "could not open";
    g_clear_error(&error);
    return fail(message);
  }
  return {};
}


}  // namespace fenlo::desktop::gtk
