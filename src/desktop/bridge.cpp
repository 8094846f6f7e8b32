/*
 * Carries commands, events and policy reports between a page and the core as JSON text. The
 * bootstrap script puts the launch key into each message it posts; admit_page_message checks the
 * text and builds a request, deliver_invoke passes that to the handler, and reply_text writes what
 * the script parses to settle the page's promise. Events go the other way, through
 * event_delivery_script to the listeners the bootstrap script keeps. The script and the admit
 * functions must be given the same key.
 */
#include "desktop/bridge.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace fenlo::desktop {

// Writes 32 random bytes as 64 lowercase hex digits, keeping leading zeros (10 becomes "0a").
// RAND_bytes reports success with 1; any other result throws, since a key that can be guessed
// would defeat the check on messages.
std::string make_launch_key() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes for the bridge key");
  }
  std::string key;
  key.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

// Origin, key and label are dumped as JSON, which quotes and escapes them into JavaScript
// literals; post_expression is pasted in as it stands and must be an expression over `text`.
// Braces of the script itself are doubled because fmt reads single ones as fields. A second run in
// the same document stops at the __FENLO__ test, so listeners already registered survive.
std::string bridge_bootstrap_script(std::string_view key, std::string_view window_label,
                                    std::string_view post_expression) {
  // The origin test repeats the backend's own filter so a misconfigured filter still gives a
  // foreign page nothing. Properties are frozen so a page script cannot swap invoke for its own.
  return fmt::format(R"JS((() => {{
  if (window.location.origin !== {origin}) return;
  if (Object.prototype.hasOwnProperty.call(window, '__FENLO__')) return;
  const key = {key};
  const post = (text) => {post};
  const listeners = new Map();
  const invoke = (cmd, args) => {{
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {{
      const view = args instanceof ArrayBuffer ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message = {{ key, cmd: String(cmd), bytes: Array.from(view) }};
    }} else {{
      message = {{ key, cmd: String(cmd), args: args === undefined ? {{}} : args }};
    }}
    return Promise.resolve(post(JSON.stringify(message))).then((text) => {{
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    }});
  }};
  const listen = (event, cb) => {{
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => cb(payload);
    listeners.get(name).add(entry);
    return () => {{ const set = listeners.get(name); if (set) set.delete(entry); }};
  }};
  const deliver = (event, payload) => {{
    const set = listeners.get(event);
    if (!set) return;
    for (const cb of Array.from(set)) {{
      try {{ cb(payload); }} catch (e) {{ console.error(e); }}
    }}
  }};
  Object.defineProperty(window, '__FENLO__', {{
    value: Object.freeze({{ invoke, listen, windowLabel: {label} }}),
    writable: false, configurable: false, enumerable: false,
  }});
  Object.defineProperty(window, '__FENLO_DELIVER__', {{
    value: deliver, writable: false, configurable: false, enumerable: false,
  }});
  // Blocked content is reported to the core's log, where a policy too tight for the interface
  // shows up.
  document.addEventListener('securitypolicyviolation', (e) => {{
    const violation = {{
      directive: String(e.effectiveDirective || e.violatedDirective || ''),
      blocked: String(e.blockedURI || ''), source: String(e.sourceFile || ''),
      line: Number(e.lineNumber || 0), sample: String(e.sample || ''),
    }};
    Promise.resolve(post(JSON.stringify({{ key, violation }}))).catch(() => {{}});
  }});
}})();
)JS",
                     fmt::arg("origin", json(std::string(kAppOrigin)).dump()),
                     fmt::arg("key", json(std::string(key)).dump()), fmt::arg("post", post_expression),
                     fmt::arg("label", json(std::string(window_label)).dump()));
}

// The && makes this do nothing in a page where the bootstrap script defined nothing. The replace
// handler turns invalid UTF-8 in the payload into U+FFFD, where a plain dump() would throw.
std::string event_delivery_script(std::string_view event, const json& payload) {
  return fmt::format("window.__FENLO_DELIVER__ && window.__FENLO_DELIVER__({}, {});",
                     json(std::string(event)).dump(), payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The script resolves with `value` or rejects with `error` depending on `ok`, so these names must
// match it.
std::string reply_text(const Result<json>& outcome) {
  json reply = outcome ? json{{"ok", true}, {"value", *outcome}} : json{{"ok", false}, {"error", outcome.error()}};
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Origin and size are tested before parsing, and the key before any other field. The returned
// request has an empty reply: the caller must set request.reply before deliver_invoke, or the
// answer goes nowhere.
Result<InvokeRequest> admit_page_message(std::string_view page_url, std::string_view text,
                                         std::string_view launch_key, std::string_view window_label) {
  if (!is_app_origin(page_url)) return fail(std::string(kBridgeRefused));
  if (text.size() > kMaxPageMessageBytes) {
    return fail(fmt::format(fmt::runtime(kPageMessageTooLarge), text.size(), kMaxPageMessageBytes));
  }
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return fail(std::string(kBridgeRefused));
  auto key = message.find("key");
  if (key == message.end() || !key->is_string() || key->get_ref<const std::string&>() != launch_key) {
    return fail(std::string(kBridgeRefused));
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return fail("The command name must be a string");
  InvokeRequest request;
  request.command = cmd->get<std::string>();
  request.window_label = std::string(window_label);
  // When a message carries both fields, `bytes` wins over `args`; with neither, the payload is an
  // empty object.
  if (auto bytes = message.find("bytes"); bytes != message.end()) {
    RawBytes raw;
    if (!bytes->is_array()) return fail("Malformed bytes payload");
    for (const auto& b : *bytes) {
      // The parser stores -1 as signed and 1.5 as floating point, so both fail the unsigned test.
      if (!b.is_number_unsigned() || b.get<unsigned>() > 255) return fail("Malformed bytes payload");
      raw.bytes.push_back(static_cast<std::uint8_t>(b.get<unsigned>()));
    }
    request.payload = std::move(raw);
  } else if (auto args = message.find("args"); args != message.end()) {
    request.payload = std::move(*args);
  } else {
    request.payload = json::object();
  }
  return request;
}

// Passes the same gates as admit_page_message but fails silently. A report has no `cmd`, so
// admit_page_message would answer it with an error about the command name; a caller that gets both
// kinds on one channel has to tell them apart first.
std::optional<json> admit_policy_report(std::string_view page_url, std::string_view text,
                                        std::string_view launch_key) {
  if (!is_app_origin(page_url) || text.size() > kMaxPageMessageBytes) return std::nullopt;
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  auto key = message.find("key");
  if (key == message.end() || !key->is_string() || key->get_ref<const std::string&>() != launch_key) {
    return std::nullopt;
  }
  auto violation = message.find("violation");
  if (violation == message.end() || !violation->is_object()) return std::nullopt;
  return *violation;
}

void deliver_invoke(const InvokeHandler& handler, InvokeRequest request) {
  deliver_invoke(handler, nullptr, std::move(request));
}

void deliver_invoke(const InvokeHandler& handler, const CommandAccess* access, InvokeRequest request) {
  if (access) {
    if (auto admitted = access->admit(request, true); !admitted) {
      request.reply.error(admitted.error());
      return;
    }
  }
  // A handler that returns false must leave command and reply in place, as both are used below. If
  // it had already answered, this error is a second send and is dropped. An empty handler counts
  // as declining.
  bool handled = handler && handler(request);
  if (!handled) request.reply.error(fmt::format("Command {} not found", request.command));
}

}  // namespace fenlo::desktop
