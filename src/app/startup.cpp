/*
 * Takes the process from its arguments to its exit code. The single-instance check comes first and
 * can end the launch at once; after it the handlers are gathered in a spec, the configuration is
 * built on a separate thread, and the backend turns both into a runner whose event loop blocks
 * until exit. The handlers reach the shared state through the Startup object, which therefore has
 * to outlive the runner. Some of its fields are filled in only once the backend has succeeded.
 */
#include "app/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <source_location>

#include <fmt/format.h>

#include "desktop/single_instance.hpp"
#include "base/log.hpp"

namespace fenlo::app {
namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// Shared between the starting thread and the configuration thread without a lock: the starter
// reads it only after the join. Success fills `config`, an exception fills `panic`.
struct ConfigJob {
  const std::function<desktop::AppConfig()>* build;
  std::optional<desktop::AppConfig> config;
  std::string panic;
};

void* config_thread_main(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  // An exception that left a thread's start function would terminate the process, so it is turned
  // into text here.
  try {
    job->config = (*job->build)();
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown error";
  }
  return nullptr;
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& schemes, const std::vector<std::string>& args) {
  std::vector<std::string> urls;
  for (const auto& arg : args) {
    for (const auto& scheme : schemes) {
      // The size test keeps the index in range, and the colon rules out longer scheme names. With
      // the scheme "abc", "abc:1" matches because position 3 is a colon, while "abcd:1" and plain
      // "abc" do not. The comparison is case-sensitive.
      if (arg.size() > scheme.size() && arg.starts_with(scheme) && arg[scheme.size()] == ':') {
        urls.push_back(arg);
        // One match is enough; without the break, a scheme listed twice would deliver the same
        // link twice.
        break;
      }
    }
  }
  return urls;
}

}  // namespace

Result<desktop::AppConfig> build_config_on_thread(const std::function<desktop::AppConfig()>& build) {
  ConfigJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, config_thread_main, &job);
  // The attributes matter only while the thread is being created, so they can go whether or not
  // that succeeded.
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack");
  // The thread works on `job` and `build` by pointer, so this frame must not return before it has
  // finished.
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "the generated configuration panicked during creation: %s\n", job.panic.c_str());
    return fail(fmt::format("the generated configuration panicked during creation: {}", job.panic));
  }
  return std::move(*job.config);
}

void handle_run_event(Startup& startup, desktop::App& app, const desktop::RunEvent& event) {
  switch (event.kind) {
    case desktop::RunEventKind::ExitRequested:
      if (event.exit_code) return;
      // Called even when there is no window context yet, so an exit without a code is held back in
      // that case too.
      event.prevent_exit();
      if (startup.windows) hide_main_window_to_tray(*startup.windows);
      return;
    case desktop::RunEventKind::Ready:
      if (startup.start_session_watcher) startup.start_session_watcher(app);
      if (!startup.state.relaunched_quietly.load() && startup.windows) {
        (void)focus_main_window_body(*startup.windows);
      }
      return;
  }
}

void focus_existing_instance(WindowContext& ctx, const std::vector<std::string>& deep_link_schemes,
                             const std::vector<std::string>& args, const std::string&) {
  // Delivered before the window lookup, so the links reach the application even when `main` does
  // not exist.
  if (auto urls = deep_links_in(deep_link_schemes, args); !urls.empty()) ctx.app.deliver_deep_links(std::move(urls));
  auto main = get_main_window(ctx.app);
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  force_foreground_window(*main, ctx.foreground);
  (void)main->set_focus();
}

int run(Startup& startup) {
  auto log = logger("fenlo_lib");
  auto diagnostic = [&](std::string_view line) {
    if (startup.diagnostic_log) {
      startup.diagnostic_log(line);
    } else {
      log->info("{}", line);
    }
  };
  diagnostic("App starting...");

  desktop::AppSpec decl;
  auto& instance = startup.instance;
  // The single instance first: a later launch hands over before anything else is set up. The
  // framework's other services (shell, dialogs, clipboard, updater, process, global shortcuts,
  // deep links) are the application's own and need no registration.
  if (!startup.instance_socket.empty()) {
    auto acquired = desktop::SingleInstance::acquire(startup.instance_socket, startup.args, startup.cwd);
    if (!acquired) {
      // Without the socket a second launch cannot find us; run alone rather than not at all.
      log->warn("[startup] single instance unavailable: {}", acquired.error());
    } else if (!acquired->primary) {
      log->info("[startup] handed the launch over to the running instance");
      return 0;
    } else {
      // Moved into `startup` rather than kept as a local, so the instance stays held after this
      // function returns.
      instance = std::move(acquired->primary);
    }
  }
  decl.on_shortcut = startup.on_shortcut;

  // Registered even without a sign-in handler; requests to the scheme then get an empty 404
  // answer.
  decl.register_uri_scheme(std::string(kSignInScheme), startup.sign_in_scheme
                                                           ? startup.sign_in_scheme
                                                           : [](const desktop::SchemeRequest&, desktop::SchemeResponder r) {
                                                               r.respond({.status = 404, .mime_type = "text/plain",
                                                                          .body = "", .headers = {}});
                                                             });
  // A failure of start-up stops the process like a panic, and is reported as one.
  auto report_failure = [&startup, &diagnostic](std::string message, std::source_location where) {
    if (!startup.report_panic) return diagnostic(fmt::format("PANIC: {}", message));
    startup.report_panic(PanicInfo{.file = where.file_name(),
                                   .line = where.line(),
                                   .column = where.column(),
                                   .message = std::move(message),
                                   .literal = false});
  };
  // The hook copies `report_failure`, which itself refers to locals of this function, so it may
  // run only while run() is active.
  decl.setup_hook([&startup, report_failure](desktop::App& app) -> Result<void> {
    auto done = startup.setup ? startup.setup(app) : Result<void>{};
    if (!done) report_failure(fmt::format("Failed to setup app: {}", done.error()), std::source_location::current());
    return done;
  });
  decl.page_load_handler([&startup](desktop::Window& window, desktop::PageLoad kind, const std::string& url) {
    // Runs before the application's own page-load handler, which therefore sees the account-change
    // state already cleared.
    clear_account_change_on_page_load(startup.state, window, kind);
    if (startup.on_page_load) startup.on_page_load(window, kind, url);
  });
  decl.window_event_handler([&startup](desktop::Window& window, const desktop::WindowEvent& event) {
    // Looked up at the time of the event, because the window context is created only after the
    // backend has returned; earlier events are ignored.
    if (startup.windows) handle_main_window_event(*startup.windows, window, event);
  });
  decl.invoke_handler([&startup](desktop::InvokeRequest& request) {
    return startup.dispatch ? startup.dispatch(request) : false;
  });

  auto config = build_config_on_thread(startup.build_app_context ? startup.build_app_context
                                                                 : [] { return desktop::AppConfig{}; });
  if (!config) {
    diagnostic(fmt::format("PANIC: {}", config.error()));
    return kConfigurationPanicExitCode;
  }
  // Copied now because the configuration is moved into the backend below, and the schemes are
  // still needed for this launch's links and for later launches.
  std::vector<std::string> schemes = config->deep_link_schemes;

  auto runner = startup.backend(std::move(decl), std::move(*config));
  if (!runner) {
    report_failure(fmt::format("error while building the application: {}", runner.error()),
                   std::source_location::current());
    return kConfigurationPanicExitCode;
  }
  // The handle has to be stored first, as the window context is built from it. Both must be in
  // place before the event loop delivers events to the handlers.
  startup.app = (*runner)->handle();
  startup.windows = std::make_unique<WindowContext>(WindowContext{*startup.app, startup.state, startup.foreground});

  if (auto urls = deep_links_in(schemes, startup.args); !urls.empty()) startup.app->deliver_deep_links(std::move(urls));
  if (instance) {
    desktop::AppPtr app = startup.app;
    WindowContext* ctx = startup.windows.get();
    // The schemes are captured by value since the listener has to work on its own copy, but `ctx`
    // is a plain pointer into `startup.windows`, so that context must not be replaced while a
    // launch can still arrive. The window work is passed to the main thread.
    instance->listen([app, ctx, schemes](std::vector<std::string> args, std::string cwd) {
      app->run_on_main([ctx, schemes, args = std::move(args), cwd = std::move(cwd)] {
        focus_existing_instance(*ctx, schemes, args, cwd);
      });
    });
  }

  int code = (*runner)->run([&startup](desktop::App& app, const desktop::RunEvent& event) {
    handle_run_event(startup, app, event);
  });
  // Read before returning, because the runner is a local and is destroyed with this frame.
  startup.restart_requested = (*runner)->restart_requested();
  return code;
}

}  // namespace fenlo::app
