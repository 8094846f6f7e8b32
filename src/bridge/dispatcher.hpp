// The command bridge's core side: the table of every command the web interface may call (name,
// mode, arguments in decoding order, result), argument decoding with its exact error texts, and
// the dispatcher that runs synchronous commands in place and asynchronous ones as tasks.
//
// Bodies are bound by the modules that own them (bridge/module.hpp). A command whose module is not
// in this build answers "<command> is not available in this build".
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"
#include "base/result.hpp"

namespace fenlo {
class Runtime;
}

namespace fenlo::bridge {

using desktop::json;

enum class Mode { Sync, Async };
enum class ArgKind { Required, Optional, App, Window, WindowWithWebview };
enum class ArgType { String, Boolean, Unsigned, Signed, Number, Any, StringList, StringMap, Record, RecordList };

struct ArgSpec {
  std::string_view key;
  ArgKind kind = ArgKind::Required;
  ArgType type = ArgType::Any;
  std::string_view record = {};  // the record's name for Record and RecordList
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::vector<ArgSpec> args;
  std::string_view result;  // TypeScript type of the reply value
};

// Every command, in the order of their families.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// The decoded arguments a body receives: payload values by key ("no value" is absent), the
// application handle and the calling window's label.
class Call {
 public:
  Call(desktop::AppPtr app, std::string window_label, std::map<std::string, json, std::less<>> values)
      : app_(std::move(app)), window_(std::move(window_label)), values_(std::move(values)) {}
  const json* get(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  std::string string(std::string_view key) const { return get(key)->get<std::string>(); }
  std::optional<std::string> optional_string(std::string_view key) const {
    auto v = get(key);
    return v ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
  }
  desktop::App& app() const { return *app_; }
  const desktop::AppPtr& app_ptr() const { return app_; }
  const std::string& window() const { return window_; }

 private:
  desktop::AppPtr app_;
  std::string window_;
  std::map<std::string, json, std::less<>> values_;
};

using Body = std::function<Result<json>(const Call&)>;
// A body that answers later through `reply` (from a task it awaits) instead of blocking the
// runtime thread that runs it until its outcome is known.
using Reply = std::function<void(Result<json>)>;
using DeferredBody = std::function<void(const Call&, Reply)>;
// Validates one record value; the error is the reader's own description of the mismatch.
using RecordReader = std::function<Result<void>(const json&)>;
// Starts a task on the shared async runtime.
using Spawn = std::function<void(std::function<void()>)>;

inline constexpr std::string_view kWebviewNotAWindow = "current webview is not a WebviewWindow";
std::string not_available_message(std::string_view command);

// Decodes the arguments of `decl` from `request` in order; the first failure is the error reply.
Result<std::map<std::string, json, std::less<>>> decode_arguments(
    const CommandSpec& decl, const desktop::InvokeRequest& request,
    const std::map<std::string, RecordReader, std::less<>>& records);

class Dispatcher {
 public:
  // `spawn` runs asynchronous bodies; `spawn_blocking` runs the bodies bound by bind_blocking
  // (when empty, they run where the others do).
  Dispatcher(desktop::AppPtr app, Spawn spawn, Spawn spawn_blocking = {});
  // Asynchronous bodies on the runtime's async pool, blocking ones (they wait on a service or a
  // peer) on its network pool, so they never hold the threads of file writes or of the devices.
  Dispatcher(desktop::AppPtr app, Runtime& runtime);

  // Binds the body of a command of the table; binding an unknown name is a programming error.
  void bind(std::string_view name, Body body);
  void bind_deferred(std::string_view name, DeferredBody body);
  // Binds an asynchronous command whose body blocks (libcurl, the opener, a wait on the main
  // thread): it runs on the network pool, so the async pool's coroutines (a dictation's audio
  // stream among them) never wait behind it.
  void bind_blocking(std::string_view name, Body body);
  void bind_record_reader(std::string_view record, RecordReader reader);
  bool is_bound(std::string_view name) const;
  // The commands without a body in this build, in table order.
  std::vector<std::string> unavailable() const;

  // The invoke handler: false for names that are no command (the layer answers "not found").
  bool dispatch_command(desktop::InvokeRequest& request);

  // Replaces the application handle (set once the application is built).
  void set_app(desktop::AppPtr app) { app_ = std::move(app); }

 private:
  struct Entry {
    const CommandSpec* decl;
    Body body;
    DeferredBody deferred;
    bool blocking = false;
  };
  Entry& entry(std::string_view name);
  void run(const Entry& entry, desktop::InvokeRequest& request) const;

  desktop::AppPtr app_;
  Spawn spawn_;
  Spawn spawn_blocking_;
  // Shared with running tasks, which may outlive a later bind.
  std::shared_ptr<const std::map<std::string, RecordReader, std::less<>>> records_ =
      std::make_shared<const std::map<std::string, RecordReader, std::less<>>>();
  // Indexed by name length so a lookup compares only names of the same length.
  std::vector<std::vector<Entry>> by_length_;
};

// The generated TypeScript declarations of every command and event.
std::string generate_typescript();

}  // namespace fenlo::bridge
