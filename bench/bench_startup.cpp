// Start-up as people feel it: from launching the program to the main window's page having
// loaded. The app (the real `fenlo` binary, with a profile of its own) and a bare WebKitGTK
// window that loads the same embedded page are started alternately in the same run, each as a
// fresh process on the same X server. "app_over_bare" is the ratio of their mean times; the goal
// is at most 1.2.
//
// Runs on a private Xvfb unless FENLO_TEST_USE_DISPLAY is set. `bench_startup --bare-window`
// is the bare window itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/embedded_assets.hpp"
#include "support/launched_program.hpp"
#include "support/private_xvfb.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppReady = "fenlo: main page ready";
constexpr const char* kBareReady = "bare: page ready";
constexpr auto kStartTimeout = std::chrono::seconds(60);

// ---- The bare window ---------------------------------------------------------------------------

struct BareWindow {
  fenlo::config::EmbeddedAssets assets{fenlo::config::embedded_asset_set()};
};

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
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
int run_bare_window(const char* profile) {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  BareWindow bare;
  std::string base = (fs::path(profile) / "webview").string();
  std::string cache = (fs::path(profile) / "webview-cache").string();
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

// ---- Launching and timing ----------------------------------------------------------------------

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// One start of the app with its own home folder (a warm profile after the first start).
std::optional<double> start_app(const fs::path& home) {
  fs::create_directories(home / "runtime");
  fenlo::test::LaunchedProgram app({FENLO_APP_BINARY}, {{"HOME", home.string()},
                                     {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                     {"XDG_DATA_HOME", (home / "share").string()},
                                     {"FENLO_UI_DIR", ""}});
  const auto started = Clock::now();
  if (!app.wait_for_line(kAppReady, kStartTimeout)) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - started).count();
}

std::optional<double> start_bare(const fs::path& profile) {
  fenlo::test::LaunchedProgram bare({self_path(), "--bare-window", profile.string()}, {});
  const auto started = Clock::now();
  if (!bare.wait_for_line(kBareReady, kStartTimeout)) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - started).count();
}

void BM_StartupToMainPageReady(benchmark::State& state) {
  fenlo::test::TempDir dir;
  const fs::path home = dir.path() / "home", profile = dir.path() / "bare";
  // Both profiles exist before timing starts, as they would on any start but the first.
  if (!start_app(home) || !start_bare(profile)) {
    state.SkipWithError("a program did not reach its ready page");
    return;
  }
  double app_total = 0, bare_total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    // Alternating, so that a slower phase of the machine weighs on both alike.
    auto bare = start_bare(profile);
    auto app = start_app(home);
    if (!app || !bare) {
      state.SkipWithError("a program did not reach its ready page");
      return;
    }
    state.SetIterationTime(*app);
    app_total += *app;
    bare_total += *bare;
    ++runs;
  }
  if (runs == 0) return;
  state.counters["app_ms"] = 1000 * app_total / static_cast<double>(runs);
  state.counters["bare_ms"] = 1000 * bare_total / static_cast<double>(runs);
  state.counters["app_over_bare"] = app_total / bare_total;
}
BENCHMARK(BM_StartupToMainPageReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--bare-window") == 0) return run_bare_window(argv[2]);
  pid_t xvfb = -1;
  if (std::getenv("FENLO_TEST_USE_DISPLAY") == nullptr) {
    std::string display;
    xvfb = fenlo::test::start_private_xvfb(display);
    if (xvfb < 0) {
      std::fprintf(stderr, "could not start Xvfb for this benchmark\n");
      return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fenlo::test::stop_private_xvfb(xvfb);
  return 0;
}
