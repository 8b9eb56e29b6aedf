#include "process/wsurl.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "process/format.h"

namespace wsurl {

normalized Normalize(const std::string& raw, const std::string& defaultPath) {
  std::string text = raw;
  if (text.find("://") == std::string::npos) text = "ws://" + text;
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed)
    return {"", process::Error("parse " + process::quote(text) + ": " + parsed.error().message())};

  // "host:abc" parses as an empty port followed by a rootless path; a port
  // must be numeric, so refuse it as such.
  if (parsed->has_authority() && !parsed->encoded_path().empty() && parsed->encoded_path().front() != '/')
    return {"", process::Error("parse " + process::quote(text) + ": invalid port after host")};

  std::string path = defaultPath.empty() ? "/" : defaultPath;
  if (path.front() != '/') path.insert(0, "/");
  boost::urls::url url(*parsed);
  if (url.encoded_path().empty() || url.encoded_path() == "/") url.set_path(path);
  return {std::string(url.buffer()), {}};
}

}  // namespace wsurl
