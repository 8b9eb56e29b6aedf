#include "process/wsurl.h"

#include <boost/url/parse.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "process/format.h"

namespace wsurl {

normalized Normalize(const std::string& raw, const std::string& defaultPath) {
  std::string text = raw;
  if (text.find("://") == std::string::npos) text = "ws://" + text;
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed)
    return {"", process::error("parse " + process::quote(text) + ": " + parsed.error().message())};

  // "host:abc" parses as an empty port followed by a rootless path; a port
  // must be numeric, so refuse it as such.
  if (parsed->has_authority() && !parsed->encoded_path().empty() && parsed->encoded_path().front() != '/')
    return {"", process::error("parse " + process::quote(text) + ": invalid port after host")};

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

}  // namespace wsurl
