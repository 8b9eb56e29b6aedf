#include "bridge/proxy.h"

#include <algorithm>

#include <openssl/evp.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "unicode/unicode.h"

namespace bridge {
namespace {

namespace ip = boost::asio::ip;

const char* lookup(const envLookup& getenv, const char* upper, const char* lower) {
  const char* v = getenv(upper);
  if (v && *v) return v;
  v = getenv(lower);
  return (v && *v) ? v : nullptr;
}

std::optional<ip::address> parseAddress(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return addr;
}

bool inNetwork(const ip::address& addr, std::string_view cidr) {
  boost::system::error_code ec;
  if (addr.is_v4()) {
    const auto net = ip::make_network_v4(std::string(cidr), ec);
    return !ec && ip::make_network_v4(addr.to_v4(), net.prefix_length()).canonical() == net.canonical();
  }
  const auto net = ip::make_network_v6(std::string(cidr), ec);
  return !ec && ip::make_network_v6(addr.to_v6(), net.prefix_length()).canonical() == net.canonical();
}

std::string basicAuth(std::string_view userinfo) {
  std::string out(4 * ((userinfo.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(userinfo.data()), static_cast<int>(userinfo.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

}  // namespace

bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
  const std::string lowerHost = unicode::toLower(host);
  const auto addr = parseAddress(lowerHost);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    auto end = noProxy.find(',', start);
    if (end == std::string_view::npos) end = noProxy.size();
    std::string entry = unicode::toLower(unicode::trimSpace(noProxy.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (addr && inNetwork(*addr, entry)) return true;
      continue;
    }
    // An optional ":port"; an IPv6 literal carries it after its brackets.
    std::string entryPort;
    if (entry.front() == '[') {
      const auto close = entry.find(']');
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':')
        entryPort = entry.substr(close + 2);
      if (close != std::string::npos) entry.resize(close + 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const auto colon = entry.find(':');
      entryPort = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (const auto entryAddr = parseAddress(entry)) {
      if (addr && *addr == *entryAddr) return true;
      continue;
    }
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.front() == '.') {
      if (lowerHost.ends_with(entry)) return true;
    } else if (lowerHost == entry || lowerHost.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

proxyChoice proxyFor(bool secure, std::string_view host, std::string_view port, const envLookup& getenv) {
  if (unicode::toLower(host) == "localhost") return {};
  if (const auto addr = parseAddress(host); addr && addr->is_loopback()) return {};
  const char* raw = secure ? lookup(getenv, "HTTPS_PROXY", "https_proxy") : lookup(getenv, "HTTP_PROXY", "http_proxy");
  if (!raw) return {};
  if (const char* noProxy = lookup(getenv, "NO_PROXY", "no_proxy"); noProxy && noProxyMatches(noProxy, host, port))
    return {};

  std::string text = raw;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return {std::nullopt, process::error("invalid proxy address " + std::string(raw))};
  if (parsed->scheme() != "http")
    return {std::nullopt, process::error("unsupported proxy scheme " + std::string(parsed->scheme()))};
  proxyEndpoint proxy;
  proxy.host = parsed->host_address();
  proxy.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  if (parsed->has_userinfo()) proxy.authorization = basicAuth(std::string(parsed->userinfo()));
  return {proxy, {}};
}

}  // namespace bridge
