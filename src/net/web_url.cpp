#include "net/web_url.hpp"

#include <algorithm>
#include <cctype>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <unicode/uidna.h>

namespace fenlo::net {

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

// Appends text[i], percent-encoding what Boost.URL refuses in a path, query or fragment but a
// browser keeps; a stray "%" stays literal in a browser, so it is encoded too.
void append_escaped(std::string& out, std::string_view text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  const bool stray_percent =
      c == '%' && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                   !std::isxdigit(static_cast<unsigned char>(text[i + 2])));
  if (c == '#' || needs_encoding(c) || stray_percent) {
    append_encoded(out, c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || lower(segment) == "%2e";
}

bool is_double_dot(std::string_view segment) {
  std::string s = lower(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// The segments of a path that starts with "/" (or is empty), dot segments resolved the way the
// URL standard does: ".." never climbs above the root, and an encoded "/" is part of its segment.
std::vector<std::string> path_segments(std::string_view path, bool special) {
  std::vector<std::string> segments;
  if (path.empty()) {
    if (special) segments.emplace_back();
    return segments;
  }
  path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      for (std::size_t i = 0; i < segment.size(); ++i) append_escaped(encoded, segment, i);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool all_of_radix(std::string_view text, int radix) {
  return std::all_of(text.begin(), text.end(), [radix](char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (radix == 16) return std::isxdigit(c) != 0;
    return c >= '0' && c < '0' + radix;
  });
}

std::vector<std::string_view> ipv4_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last label is a number is an IPv4 address in one of its number forms.
bool ends_in_number(std::string_view host) {
  std::string_view last = ipv4_parts(host).back();
  if (!last.empty() && all_of_radix(last, 10)) return true;
  return (last.starts_with("0x") || last.starts_with("0X")) && all_of_radix(last.substr(2), 16);
}

std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.starts_with("0x") || part.starts_with("0X")) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() > 1 && part.front() == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (!all_of_radix(part, radix)) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : part) {
    auto c = static_cast<unsigned char>(ch);
    int digit = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull) return 0x100000000ull;  // out of range, however long
  }
  return value;
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = ipv4_parts(host);
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  std::uint64_t address = numbers.back();
  if (address >= (1ull << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

Result<std::string> parse_ipv6(std::string_view literal) {
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, std::string(literal).c_str(), bytes.data()) != 1) {
    return fail("invalid IPv6 address");
  }
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is written "::".
  std::size_t compress = 8, best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best) { best = j - i; compress = i; }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// A special URL's host: percent-decoded, converted with IDNA (UTS #46 as the URL standard
// configures it), then read as an IPv4 address when it ends in a number. Only characters a DNS
// name or an address can hold are let through.
Result<std::string> parse_domain(std::string_view host) {
  std::string decoded = percent_decode(host);
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                    UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
  if (U_FAILURE(status)) return fail("invalid domain character");
  std::string ascii(decoded.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, decoded.data(), static_cast<int32_t>(decoded.size()),
                                          ascii.data(), static_cast<int32_t>(ascii.size()), &info,
                                          &status);
  uidna_close(idna);
  // The URL standard does not check hyphens or DNS lengths.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return fail("invalid domain character");
  ascii.resize(static_cast<std::size_t>(length));
  if (ascii.empty()) return fail("empty host");
  for (unsigned char c : ascii) {
    const bool allowed = std::isalnum(c) || std::strchr("-._~!$&'()*+,;=", c) != nullptr;
    if (!allowed || c == '\0') return fail("invalid domain character");
  }
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

Result<std::string> parse_host(std::string_view host, bool special) {
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("invalid IPv6 address");
    return parse_ipv6(host.substr(1, host.size() - 2));
  }
  if (!special) {
    // An opaque host is kept as written, without the characters that would end it.
    for (char c : host) {
      if (std::strchr("#/:<>?@[\\]^|", c) != nullptr) return fail("invalid domain character");
    }
    return std::string(host);
  }
  if (host.empty()) return fail("empty host");
  return parse_domain(host);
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

  // Query and fragment are split off first: a "\" or a dot segment only means something in the
  // authority and the path.
  std::string fragment, query;
  bool has_fragment = false, has_query = false;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    has_fragment = true;
    fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (auto question = rest.find('?'); question != std::string::npos) {
    has_query = true;
    query = rest.substr(question + 1);
    rest.resize(question);
  }
  if (special) std::replace(rest.begin(), rest.end(), '\\', '/');

  std::string out = scheme + ":";
  std::string_view path = rest;
  bool has_host = false;
  if (rest.starts_with("//")) {
    std::size_t end = rest.find('/', 2);
    if (end == std::string::npos) end = rest.size();
    std::string authority = rest.substr(2, end - 2);
    if (special && authority.empty()) return fail("empty host");
    for (unsigned char c : authority) {
      // Non-ASCII reaches the IDNA step only in a special URL's host; anywhere else it is refused.
      if (c <= 0x20 || (c >= 0x7F && !special) || c == 0x7F || c == '<' || c == '>' || c == '^' ||
          c == '|' || c == '"' || c == '`' || c == '{' || c == '}') {
        return fail("invalid domain character");
      }
    }
    // Like a browser, the user info runs to the last "@": an earlier "@" belongs to it, encoded,
    // so the host can never be read from inside the user info.
    std::string userinfo;
    std::string_view host_port(authority);
    if (auto at = host_port.rfind('@'); at != std::string_view::npos) {
      for (unsigned char c : host_port.substr(0, at)) {
        if (c >= 0x80) return fail("invalid domain character");
        if (c == '@') userinfo += "%40"; else userinfo.push_back(static_cast<char>(c));
      }
      userinfo += '@';
      host_port.remove_prefix(at + 1);
    }
    // Boost.URL is lenient about what follows a host; the port must be digits within 16 bits.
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
    std::string port_text;
    if (port_colon != std::string_view::npos) {
      std::string_view port = host_port.substr(port_colon + 1);
      unsigned long value = 0;
      for (char c : port) {
        if (c < '0' || c > '9') return fail("invalid port number");
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return fail("invalid port number");
      }
      if (!port.empty() && !(special && value == default_port(scheme))) {
        port_text = ":" + std::to_string(value);  // "0080" is port 80
      }
      host_port = host_port.substr(0, port_colon);
    }
    auto host = parse_host(host_port, special);
    if (!host) return std::unexpected(host.error());
    out += "//" + userinfo + *host + port_text;
    has_host = true;
    path = std::string_view(rest).substr(end);
  } else if (special) {
    return fail("empty host");
  }

  if (!has_host && !path.starts_with('/')) {
    // An opaque path ("mailto:a@b.test") is kept as written.
    for (std::size_t i = 0; i < path.size(); ++i) append_escaped(out, path, i);
  } else {
    auto segments = path_segments(path, special);
    // Without a host, a path whose first segment is empty would read back as an authority.
    if (!has_host && segments.size() > 1 && segments.front().empty()) out += "/.";
    for (const auto& segment : segments) out += "/" + segment;
  }
  if (has_query) {
    out += '?';
    for (std::size_t i = 0; i < query.size(); ++i) append_escaped(out, query, i);
  }
  if (has_fragment) {
    out += '#';
    for (std::size_t i = 0; i < fragment.size(); ++i) append_escaped(out, fragment, i);
  }

  auto parsed = boost::urls::parse_uri(out);
  if (!parsed) return fail(parsed.error().message());
  return boost::urls::url(*parsed);
}

Origin origin_of(const boost::urls::url_view& url) {
  Origin o;
  o.scheme = lower(url.scheme());
  o.host = lower(url.encoded_host());
  o.port = url.has_port() && !url.port().empty() ? url.port_number() : default_port(o.scheme);
  return o;
}

}  // namespace fenlo::net
