// The anchor of the app's start-up and idle benchmarks: the least a WebKitGTK program does to
// show the app's own embedded page, so that what the app adds on top of the engine can be told
// apart from what the engine costs by itself. A benchmark runs it as a child process of its own
// binary (`--bare-window <profile>`), which prints kBareReady once the page has loaded.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "config/embedded_assets.hpp"

namespace fenlo::test {

inline constexpr const char* kBareReady = "bare: page ready";

struct BareWindow {
  fenlo::config::EmbeddedAssets assets{fenlo::config::embedded_asset_set()};
};

inline void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* bare = static_cast<BareWindow*>(data);
  auto asset = bare->assets.get(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new_literal(g_quark_from_static_string("bare"), 404, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()),
                                   asset->mime_type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The least a WebKitGTK program does to show the page: one window, one web view with a
// persistent profile like the app's, the page from a custom scheme.
inline int run_bare_window(const char* profile) {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  BareWindow bare;
  std::string base = (std::filesystem::path(profile) / "webview").string();
  std::string cache = (std::filesystem::path(profile) / "webview-cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(context, "app", serve_app_scheme, &bare, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "app");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     std::printf("%s\n", kBareReady);
                     std::fflush(stdout);
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace fenlo::test
