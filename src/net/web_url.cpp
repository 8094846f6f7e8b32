#include "net/web_url.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

namespace fenlo {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}
namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Characters Boost.URL refuses in a path, query or fragment but a browser percent-encodes.
bool needs_encoding(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '<': case '>': case '`': case '{': case '}': case '|': case '^': case '\\':
    case '[': case ']':
      return true;
    default:
      return false;
  }
}

void append_encoded(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

Result<boost::urls::url> parse_web_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  std::size_t colon = input.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0 &&
                    std::isalpha(static_cast<unsigned char>(input[0]));
  for (std::size_t i = 1; has_scheme && i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(input[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') has_scheme = false;
  }
  if (!has_scheme) return fail("relative URL without a base");
  std::string scheme = lower(std::string_view(input).substr(0, colon));
  std::string rest = input.substr(colon + 1);
  const bool special = is_special(scheme);
  if (special) std::replace(rest.begin(), rest.end(), '\\', '/');

  // The authority ends at the first "/", "?" or "#" after "//"; only the parts after it are
  // percent-encoded, so an IPv6 literal keeps its brackets.
  std::string out = scheme + ":";
  std::size_t pos = 0;
  if (rest.starts_with("//")) {
    std::size_t end = rest.find_first_of("/?#", 2);
    if (end == std::string::npos) end = rest.size();
    std::string authority = rest.substr(2, end - 2);
    if (special && authority.empty()) return fail("empty host");
    for (unsigned char c : authority) {
      if (c <= 0x20 || c >= 0x7F || c == '<' || c == '>' || c == '^' || c == '|' || c == '"' ||
          c == '`' || c == '{' || c == '}') {
        return fail("invalid domain character");
      }
    }
    // Boost.URL is lenient about what follows a host; the port must be digits within 16 bits.
    std::string_view host_port(authority);
    if (auto at = host_port.rfind('@'); at != std::string_view::npos) host_port.remove_prefix(at + 1);
    std::size_t port_colon = std::string_view::npos;
    if (host_port.starts_with('[')) {
      auto close = host_port.find(']');
      if (close == std::string_view::npos) return fail("invalid IPv6 address");
      if (close + 1 < host_port.size()) {
        if (host_port[close + 1] != ':') return fail("invalid port number");
        port_colon = close + 1;
      }
    } else {
      port_colon = host_port.find(':');
    }
    if (port_colon != std::string_view::npos) {
      std::string_view port = host_port.substr(port_colon + 1);
      unsigned long value = 0;
      for (char c : port) {
        if (c < '0' || c > '9') return fail("invalid port number");
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return fail("invalid port number");
      }
      if (special && port_colon == 0) return fail("empty host");
    }
    // Like a browser, the user info runs to the last "@": an earlier "@" belongs to it, encoded,
    // so the host can never be read from inside the user info.
    if (auto last_at = authority.rfind('@'); last_at != std::string::npos) {
      std::string userinfo;
      for (char c : std::string_view(authority).substr(0, last_at)) {
        if (c == '@') userinfo += "%40"; else userinfo.push_back(c);
      }
      authority = userinfo + authority.substr(last_at);
    }
    out += "//" + authority;
    pos = end;
  } else if (special) {
    return fail("empty host");
  }
  bool in_fragment = false;
  for (std::size_t i = pos; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c == '#' && !in_fragment) {
      in_fragment = true;
      out.push_back('#');
    } else if (c == '#' || needs_encoding(c)) {
      append_encoded(out, c);
    } else if (c == '%' && (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
                            !std::isxdigit(static_cast<unsigned char>(rest[i + 2])))) {
      append_encoded(out, c);  // a stray "%" stays literal in a browser
    } else {
      out.push_back(static_cast<char>(c));
    }
  }

  auto parsed = boost::urls::parse_uri(out);
  if (!parsed) return fail(parsed.error().message());
  boost::urls::url url(*parsed);
  if (url.has_port()) {
    if (url.port().empty()) {
      url.remove_port();
    } else {
      url.set_port_number(url.port_number());  // "0080" is port 80
    }
  }
  url.normalize_scheme();
  if (special && url.encoded_path().empty()) url.set_encoded_path("/");
  url.normalize_path();
  if (special) {
    url.normalize_authority();
    if (url.host().empty()) return fail("empty host");
    std::string host = lower(url.encoded_host());
    url.set_encoded_host(host);
    if (url.has_port() && url.port_number() == default_port(scheme)) url.remove_port();
  }
  return url;
}

Origin origin_of(const boost::urls::url_view& url) {
  Origin o;
  o.scheme = lower(url.scheme());
  o.host = lower(url.encoded_host());
  o.port = url.has_port() && !url.port().empty() ? url.port_number() : default_port(o.scheme);
  return o;
}

}  // namespace fenlo
