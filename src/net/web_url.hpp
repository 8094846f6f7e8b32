// URLs as browsers read them: the subset of the WHATWG URL rules the core relies on when it
// checks a host or opens a page (scheme lower-cased, hosts through IDNA and the IPv4 number
// forms, default port dropped, dot segments resolved without decoding "%2F", characters outside
// the allowed sets percent-encoded, "/" as the path of an http(s) URL without one). The result is
// serialized here and handed to Boost.URL, which parses RFC 3986 strictly, so it must already be
// in a form it accepts; reading the result again gives the same text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/result.hpp"

namespace fenlo::net {

// A query or path value with ASCII letters, digits and "-._~" kept and every other byte as "%XX"
// (uppercase hex), the form every service request of the app uses.
std::string percent_encode(std::string_view text);

// A parsed absolute URL in normalized form, or the parser's reason ("relative URL without a base",
// "empty host", "invalid port number", ...).
Result<boost::urls::url> parse_web_url(std::string_view text);

// Scheme, host and port of a URL, the port filled in with the scheme's default when none is
// written. Two URLs are same-origin when these are equal.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};
Origin origin_of(const boost::urls::url_view& url);

// The port a scheme uses when none is written (0 when the scheme has none).
std::uint16_t default_port(std::string_view scheme);

}  // namespace fenlo::net
