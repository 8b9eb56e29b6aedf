/*
 * Tests how proxyFor picks a proxy from environment variables read through an injected envLookup,
 * and how noProxyMatches applies NO_PROXY rules, with no real environment involved.
 */
#include "bridge/proxy.h"

#include <map>

#include <gtest/gtest.h>

namespace bridge {
namespace {

envLookup envOf(std::map<std::string, std::string> vars) {
  // The returned pointers point into the lambda's own copy of the map, so they stay valid for as
  // long as the lookup lives; a missing name gives nullptr, as getenv would.
  return [vars = std::move(vars)](const char* name) -> const char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(Proxy, ChoosesByScheme) {
  // The plain dial reads the upper-case HTTP_PROXY and the secure one the lower-case https_proxy;
  // a value with no scheme is accepted, and the user and password in the URL become the Basic
  // authorization value.
  const auto env = envOf({{"HTTP_PROXY", "http://user:pw@proxy:3128"}, {"https_proxy", "sproxy:8443"}});
  const auto plain = proxyFor(false, "bridge.example", "80", env);
  ASSERT_TRUE(plain.proxy);
  EXPECT_EQ(plain.proxy->host, "proxy");
  EXPECT_EQ(plain.proxy->port, "3128");
  EXPECT_EQ(plain.proxy->authorization, "Basic dXNlcjpwdw==");
  const auto secure = proxyFor(true, "bridge.example", "443", env);
  ASSERT_TRUE(secure.proxy);
  EXPECT_EQ(secure.proxy->host, "sproxy");
  EXPECT_EQ(secure.proxy->port, "8443");
  EXPECT_FALSE(proxyFor(true, "bridge.example", "443", envOf({})).proxy);
}

TEST(Proxy, LoopbackIsNeverProxied) {
  const auto env = envOf({{"HTTP_PROXY", "proxy:3128"}});
  // Loopback addresses, the bracketed IPv6 form and localhost in any case are exempt even with
  // HTTP_PROXY set, while a private non-loopback address is still proxied.
  for (const auto* host : {"127.0.0.1", "127.9.9.9", "::1", "[::1]", "localhost", "LocalHost"})
    EXPECT_FALSE(proxyFor(false, host, "19780", env).proxy) << host;
  EXPECT_TRUE(proxyFor(false, "10.0.0.1", "19780", env).proxy);
}

TEST(Proxy, NoProxyRules) {
  struct ruleCase {
    std::string noProxy, host, port;
    bool exempt;
  };
  // A leading dot matches only subdomains, a bare name matches itself and its subdomains, a port
  // narrows a rule to that port, a CIDR block matches addresses inside it, and blanks, empty
  // entries and letter case are ignored.
  const std::vector<ruleCase> cases = {
      {"*", "anything", "1", true},
      {"example.com", "example.com", "80", true},
      {"example.com", "a.example.com", "80", true},
      {".example.com", "example.com", "80", false},
      {".example.com", "a.example.com", "80", true},
      {"*.example.com", "a.example.com", "80", true},
      {"example.com", "notexample.com", "80", false},
      {"example.com:8080", "example.com", "80", false},
      {"example.com:8080", "example.com", "8080", true},
      {"10.0.0.0/8, other", "10.1.2.3", "80", true},
      {"10.0.0.0/8", "11.1.2.3", "80", false},
      {"192.168.1.5", "192.168.1.5", "80", true},
      {"[fd00::1]:443", "fd00::1", "443", true},
      {" , ,EXAMPLE.com ", "example.COM", "80", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(noProxyMatches(c.noProxy, c.host, c.port), c.exempt) << c.noProxy << " / " << c.host;
}

TEST(Proxy, BadProxyValuesFailTheDial) {
  // An unsupported scheme and a port that is not a number both give err.
  EXPECT_TRUE(proxyFor(false, "h", "80", envOf({{"HTTP_PROXY", "socks5://p:1"}})).err);
  EXPECT_TRUE(proxyFor(false, "h", "80", envOf({{"HTTP_PROXY", "http://p:x y"}})).err);
}

}  // namespace
}  // namespace bridge
