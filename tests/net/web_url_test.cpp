// URL reading as browsers do it, which the host rules and the opened login page rely on.
#include <gtest/gtest.h>

#include "net/web_url.hpp"

namespace fenlo {
namespace {

TEST(WebUrl, NormalizesLikeABrowser) {
  struct Case {
    const char* input;
    const char* expected;  // serialized URL or the error
  };
  const Case cases[] = {
      {"HTTPS://Api.Example.COM", "https://api.example.com/"},
      {"https://example.com:443/a/./b/../c", "https://example.com/a/c"},
      {"http://example.com:8080/x?q=a b#f g", "http://example.com:8080/x?q=a%20b#f%20g"},
      {"  https://example.com/\tx\n ", "https://example.com/x"},
      {"https:\\\\example.com\\x", "https://example.com/x"},
      {"https://example.com/100%", "https://example.com/100%25"},
      {"zidodad-ozarozi://start?code=1", "zidodad-ozarozi://start?code=1"},
      {"word", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://exa mple.com/", "invalid domain character"},
      {"https://a.test:0080/", "https://a.test:80/"},
      {"https://a.test:44x/", "invalid port number"},
      {"https://a.test:443b.test:443/", "invalid port number"},
      {"https://a.test:65536/", "invalid port number"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
      // The host follows the last "@"; an earlier one stays inside the user info.
      {"https://allowed.test:44@3@evil.test/b", "https://allowed.test:44%403@evil.test/b"},
      // Dot segments stop at the root, and a path-only URL never reads back as one with a host.
      {"https://a.test/foo/../../../ton", "https://a.test/ton"},
      {"https://a.test/a/%2e%2E/b/.", "https://a.test/b/"},
      {"zidodad-ozarozi:/x/..//start?code=c1&state=s1", "zidodad-ozarozi:/.//start?code=c1&state=s1"},
      {"zidodad-ozarozi:/.//start", "zidodad-ozarozi:/.//start"},
      // Hosts as the URL standard reads them: IDNA, IPv4 number forms, refused code points.
      {"https://B\xC3\xBC" "cher.Example/", "https://xn--bcher-kva.example/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://[0:0::1]/", "https://[::1]/"},
      {"https://ho%00st/", "invalid domain character"},
      {"https://256.0.0.1/", "invalid IPv4 address"},
      {"https://xn--/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto url = net::parse_web_url(c.input);
    EXPECT_EQ(url ? std::string(url->buffer()) : url.error(), c.expected) << c.input;
  }
}

TEST(WebUrl, OriginFillsTheDefaultPort) {
  EXPECT_EQ(net::origin_of(*net::parse_web_url("https://a.test/x")), (net::Origin{"https", "a.test", 443}));
  EXPECT_EQ(net::origin_of(*net::parse_web_url("http://a.test:8080")), (net::Origin{"http", "a.test", 8080}));
  EXPECT_EQ(net::origin_of(*net::parse_web_url("https://a.test@b.test@c.test/")), (net::Origin{"https", "c.test", 443}));
}

}  // namespace
}  // namespace fenlo
