#include "bridge/dispatcher.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/strict_json.hpp"
#include "bridge/event_table.hpp"
#include "bridge/record_types.hpp"

namespace fenlo::bridge {
namespace {

// Whether the JSON writer accepts `v`: it refuses only text (keys included) that is not UTF-8.
// Walking the value costs a fraction of writing it, and a reply of thousands of recordings with
// their transcripts runs to tens of megabytes; only a refused value is written, for its error.
bool writable(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return strict_json::is_valid_utf8(v.get_ref<const std::string&>());
    case json::value_t::array:
      for (const auto& item : v) {
        if (!writable(item)) return false;
      }
      return true;
    case json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!strict_json::is_valid_utf8(it.key()) || !writable(it.value())) return false;
      }
      return true;
    default: return true;
  }
}

// Throws the writer's own error for a value it refuses.
void check_writable(const json& v) {
  if (!writable(v)) (void)v.dump();
}

// How the JSON reader names a value it did not expect.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: {
      double d = v.get<double>();
      return std::floor(d) == d && std::isfinite(d) ? fmt::format("floating point `{:.1f}`", d)
                                                      : fmt::format("floating point `{}`", d);
    }
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Checks one value against an argument type; the error is the reader's description.
Result<void> check_type(const ArgSpec& arg, const json& v,
                        const std::map<std::string, RecordReader, std::less<>>& records) {
  switch (arg.type) {
    case ArgType::String:
      if (!v.is_string()) return fail(invalid_type(v, "a string"));
      return {};
    case ArgType::Boolean:
      if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
      return {};
    case ArgType::Unsigned:
      if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) return {};
      if (v.is_number_integer()) return fail(fmt::format("invalid value: {}, expected u64", describe(v)));
      return fail(invalid_type(v, "u64"));
    case ArgType::Signed:
      if (v.is_number_integer() && !v.is_number_unsigned()) return {};
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
        return fail(fmt::format("invalid value: {}, expected i64", describe(v)));
      }
      return fail(invalid_type(v, "i64"));
    case ArgType::Number:
      if (!v.is_number()) return fail(invalid_type(v, "f64"));
      return {};
    case ArgType::Any:
      return {};
    case ArgType::StringList:
      if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
      for (const auto& e : v) {
        if (!e.is_string()) return fail(invalid_type(e, "a string"));
      }
      return {};
    case ArgType::StringMap:
      if (!v.is_object()) return fail(invalid_type(v, "a map"));
      for (const auto& [_, e] : v.items()) {
        if (!e.is_string()) return fail(invalid_type(e, "a string"));
      }
      return {};
    case ArgType::Record:
    case ArgType::RecordList: {
      auto reader = records.find(arg.record);
      auto read_one = [&](const json& e) -> Result<void> {
        if (reader != records.end()) return reader->second(e);
        // Records are objects of their fields, or an array of the field values in order.
        if (!e.is_object() && !e.is_array()) return fail(invalid_type(e, fmt::format("struct {}", arg.record)));
        return {};
      };
      if (arg.type == ArgType::Record) return read_one(v);
      if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
      for (const auto& e : v) {
        if (auto r = read_one(e); !r) return r;
      }
      return {};
    }
  }
  return {};
}

}  // namespace

std::string not_available_message(std::string_view command) {
  return fmt::format("{} is not available in this build", command);
}

Result<std::map<std::string, json, std::less<>>> decode_arguments(
    const CommandSpec& decl, const desktop::InvokeRequest& request,
    const std::map<std::string, RecordReader, std::less<>>& records) {
  std::map<std::string, json, std::less<>> values;
  const json* payload = std::get_if<json>(&request.payload);
  for (const auto& arg : decl.args) {
    switch (arg.kind) {
      case ArgKind::App:
      case ArgKind::Window:
        continue;
      case ArgKind::WindowWithWebview:
        if (!request.single_webview) return fail(std::string(kWebviewNotAWindow));
        continue;
      case ArgKind::Required:
      case ArgKind::Optional:
        break;
    }
    if (!payload) {
      return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                              decl.name, arg.key));
    }
    const json* member = nullptr;
    if (payload->is_object()) {
      auto it = payload->find(arg.key);
      if (it != payload->end()) member = &*it;
    }
    if (!member) {
      if (arg.kind == ArgKind::Optional) continue;
      return fail(fmt::format("command {} missing required key {}", decl.name, arg.key));
    }
    if (member->is_null() && arg.kind == ArgKind::Optional) continue;
    if (auto ok = check_type(arg, *member, records); !ok) {
      return fail(fmt::format("invalid args `{}` for command `{}`: {}", arg.key, decl.name, ok.error()));
    }
    values.emplace(std::string(arg.key), *member);
  }
  return values;
}

Dispatcher::Dispatcher(desktop::AppPtr app, Spawn spawn, Spawn spawn_blocking)
    : app_(std::move(app)), spawn_(std::move(spawn)), spawn_blocking_(std::move(spawn_blocking)) {
  for (const auto& decl : command_table()) {
    if (by_length_.size() <= decl.name.size()) by_length_.resize(decl.name.size() + 1);
    by_length_[decl.name.size()].push_back({&decl, nullptr, nullptr});
  }
}

Dispatcher::Dispatcher(desktop::AppPtr app, Runtime& runtime)
    : Dispatcher(
          std::move(app), [&runtime](std::function<void()> task) { runtime.spawn(std::move(task)); },
          [&runtime](std::function<void()> task) { runtime.spawn_network(std::move(task)); }) {}

Dispatcher::Entry& Dispatcher::entry(std::string_view name) {
  if (name.size() < by_length_.size()) {
    for (auto& entry : by_length_[name.size()]) {
      if (entry.decl->name == name) return entry;
    }
  }
  throw std::logic_error(fmt::format("no command named {} in the table", name));
}

void Dispatcher::bind(std::string_view name, Body body) { entry(name).body = std::move(body); }

void Dispatcher::bind_deferred(std::string_view name, DeferredBody body) { entry(name).deferred = std::move(body); }

void Dispatcher::bind_blocking(std::string_view name, Body body) {
  auto& bound = entry(name);
  bound.body = std::move(body);
  bound.blocking = true;
}

void Dispatcher::bind_record_reader(std::string_view record, RecordReader reader) {
  auto next = std::make_shared<std::map<std::string, RecordReader, std::less<>>>(*records_);
  (*next)[std::string(record)] = std::move(reader);
  records_ = std::move(next);
}

bool Dispatcher::is_bound(std::string_view name) const {
  if (name.size() >= by_length_.size()) return false;
  for (const auto& entry : by_length_[name.size()]) {
    if (entry.decl->name == name) return entry.body || entry.deferred;
  }
  return false;
}

std::vector<std::string> Dispatcher::unavailable() const {
  std::vector<std::string> out;
  for (const auto& decl : command_table()) {
    if (!is_bound(decl.name)) out.emplace_back(decl.name);
  }
  return out;
}

bool Dispatcher::dispatch_command(desktop::InvokeRequest& request) {
  const std::string& name = request.command;
  if (name.size() < 8 || name.size() > 32 || name.size() >= by_length_.size()) return false;
  for (const auto& entry : by_length_[name.size()]) {
    if (entry.decl->name == name) {
      run(entry, request);
      return true;
    }
  }
  return false;
}

void Dispatcher::run(const Entry& entry, desktop::InvokeRequest& request) const {
  // Everything a task needs is copied into it: it may outlive this call and the request.
  auto execute = [decl = entry.decl, body = entry.body, deferred = entry.deferred, app = app_,
                  records = records_](desktop::InvokeRequest& req) {
    auto values = decode_arguments(*decl, req, *records);
    if (!values) {
      req.reply.error(values.error());
      return;
    }
    if (deferred) {
      // The reply's copies share one slot, so the body may answer from any thread, later.
      deferred(Call(app, req.window_label, std::move(*values)), [reply = req.reply](Result<json> outcome) {
        if (outcome) {
          try {
            check_writable(*outcome);
          } catch (const json::exception& e) {
            outcome = fail(e.what());
          }
        }
        reply.send(std::move(outcome));
      });
      return;
    }
    if (!body) {
      req.reply.error(not_available_message(decl->name));
      return;
    }
    Result<json> outcome = fail("");
    try {
      outcome = body(Call(app, req.window_label, std::move(*values)));
      // A result the writer refuses (text that is not UTF-8) is answered with the writer's error.
      if (outcome) check_writable(*outcome);
    } catch (const json::exception& e) {
      outcome = fail(e.what());
    }
    req.reply.send(std::move(outcome));
  };
  const Spawn& spawn = entry.blocking && spawn_blocking_ ? spawn_blocking_ : spawn_;
  if (entry.decl->mode == Mode::Sync || !spawn) {
    execute(request);
    return;
  }
  spawn([execute, req = std::move(request)]() mutable { execute(req); });
}

namespace {

constexpr std::string_view kTypeHeader = R"TS(// Generated from the core's command, event and record tables: do not edit by hand.
// Regenerate with `cmake --build --preset dev --target generate_ui_bridge_types`.

export type PermissionStatus = 'authorized' | 'denied' | 'restricted' | 'not_determined' | 'unknown';
export type RestartReason = 'restart' | 'update' | 'quiet';
)TS";

std::string ts_record(const RecordSpec& record) {
  std::string out = fmt::format("export interface {} {{\n", record.name);
  for (const auto& field : record.fields) {
    out += fmt::format("  {}{}: {};\n", field.key, field.optional ? "?" : "", field.type);
  }
  return out + "}\n";
}

std::string ts_type(const ArgSpec& arg) {
  switch (arg.type) {
    case ArgType::String: return "string";
    case ArgType::Boolean: return "boolean";
    case ArgType::Unsigned:
    case ArgType::Signed:
    case ArgType::Number: return "number";
    case ArgType::Any: return "unknown";
    case ArgType::StringList: return "string[]";
    case ArgType::StringMap: return "Record<string, string>";
    case ArgType::Record: return std::string(arg.record);
    case ArgType::RecordList: return std::string(arg.record) + "[]";
  }
  return "unknown";
}

}  // namespace

std::string generate_typescript() {
  std::string out(kTypeHeader);
  for (const auto& record : record_types()) out += ts_record(record);
  out += "\nexport interface Commands {\n";
  for (const auto& decl : command_table()) {
    std::string args;
    for (const auto& arg : decl.args) {
      if (arg.kind == ArgKind::App || arg.kind == ArgKind::Window || arg.kind == ArgKind::WindowWithWebview) continue;
      if (!args.empty()) args += "; ";
      if (arg.kind == ArgKind::Optional) {
        args += fmt::format("{}?: {} | null", arg.key, ts_type(arg));
      } else {
        args += fmt::format("{}: {}", arg.key, ts_type(arg));
      }
    }
    out += fmt::format("  {}: {{ args: {{{}}}; result: {}; async: {} }};\n", decl.name,
                       args.empty() ? "" : " " + args + " ", decl.result,
                       decl.mode == Mode::Async ? "true" : "false");
  }
  out += "}\n\nexport type CommandName = keyof Commands;\n";
  out += "\nexport interface Events {\n";
  const auto events = event_table();
  for (const auto& event : events.entries()) out += fmt::format("  '{}': {};\n", event.name, event.payload);
  out += "}\n\nexport type EventName = keyof Events;\n";
  return out;
}

}  // namespace fenlo::bridge
