#include "process/wsurl.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <fmt/format.h>

#include "process/decimal.h"
#include "process/format.h"

namespace wsurl {
namespace {

// Schemes compare without regard to case (WS:// is ws://). An empty port
// ("host:") is the scheme's own, as when none is written.
process::error checkDialable(const boost::urls::url_view& url, const std::string& text) {
  const auto scheme = url.scheme_id();
  if (scheme != boost::urls::scheme::ws && scheme != boost::urls::scheme::wss)
    return process::error(
        fmt::format("{}: the scheme {} is not ws or wss", process::quote(text), process::quote(url.scheme())));
  if (url.encoded_host().empty()) return process::error(fmt::format("{}: no host", process::quote(text)));
  if (url.has_port() && !url.port().empty()) {
    const auto port = process::parseDecimal<unsigned long>(url.port());
    if (!port || *port < 1 || *port > 65535)
      return process::error(
          fmt::format("{}: the port {} is outside 1-65535", process::quote(text), std::string(url.port())));
  }
  return {};
}

}  // namespace

normalized Normalize(const std::string& raw, const std::string& defaultPath) {
  std::string text = raw;
  if (text.find("://") == std::string::npos) text = "ws://" + text;
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return {"", process::error("parse " + process::quote(text) + ": " + parsed.error().message())};

  // "host:abc" parses as an empty port followed by a rootless path; a port
  // must be numeric, so refuse it as such.
  if (parsed->has_authority() && !parsed->encoded_path().empty() && parsed->encoded_path().front() != '/')
    return {"", process::error("parse " + process::quote(text) + ": invalid port after host")};
  if (auto err = checkDialable(*parsed, text)) return {"", err};

  std::string path = defaultPath.empty() ? "/" : defaultPath;
  if (path.front() != '/') path.insert(0, "/");
  if (!parsed->encoded_path().empty() && parsed->encoded_path() != "/") return {text, {}};
  // Spliced rather than set with url::set_path, which writes "/" as "/./".
  std::string out(parsed->scheme());
  out += "://";
  out += parsed->encoded_authority();
  out += boost::urls::encode(path, boost::urls::pchars + '/');
  if (parsed->has_query()) out += "?" + std::string(parsed->encoded_query());
  if (parsed->has_fragment()) out += "#" + std::string(parsed->encoded_fragment());
  return {out, {}};
}

process::error Parse(const std::string& url, target& t) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return process::error(fmt::format("malformed url {}: {}", url, parsed.error().message()));
  // scheme_id: schemes compare without regard to case (WS:// is ws://).
  if (parsed->scheme_id() == boost::urls::scheme::ws) {
    t.secure = false;
  } else if (parsed->scheme_id() == boost::urls::scheme::wss) {
    t.secure = true;
  } else {
    return process::error(process::quote(parsed->scheme()) +
                          " is not a WebSocket scheme: the bridge address must begin with ws:// or wss://");
  }
  t.host = parsed->host_address();
  if (t.host.empty()) return process::error("malformed url " + url + ": no host");
  t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : (t.secure ? "443" : "80");
  t.hostHeader = parsed->encoded_host_and_port();
  t.resource = parsed->encoded_resource();
  if (t.resource.empty() || t.resource.front() != '/') t.resource.insert(0, "/");
  return {};
}

}  // namespace wsurl
