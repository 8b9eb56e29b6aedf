// Which proxy, if any, a dial goes through: HTTP_PROXY for ws, HTTPS_PROXY
// for wss (upper case first, then lower case), NO_PROXY for exceptions.
// Loopback addresses and localhost are never proxied.
//
// Thread safety: pure given the environment lookup.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "process/error.h"

namespace bridge {

struct proxyEndpoint {
  std::string host;
  std::string port;
  std::string authorization;  // a Proxy-Authorization value, or empty
};

struct proxyChoice {
  std::optional<proxyEndpoint> proxy;  // empty: dial directly
  process::error err;                  // the proxy variable does not parse
};

using envLookup = std::function<const char*(const char*)>;

proxyChoice proxyFor(bool secure, std::string_view host, std::string_view port, const envLookup& getenv);

// True when NO_PROXY (a comma-separated list of "*", host names, domains with
// or without a leading dot, IP addresses and CIDR ranges, each optionally with
// ":port") exempts host:port.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace bridge
