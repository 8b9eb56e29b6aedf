#include "process/error.h"

#include <cctype>
#include <cstring>

namespace process {

std::string errnoText(int err) {
  char buf[256];
  // The XSI and GNU strerror_r differ in their result; this works with both.
  auto result = strerror_r(err, buf, sizeof buf);
  const char* text = buf;
  if constexpr (std::is_same_v<decltype(result), char*>) text = result;
  std::string s = text;
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

error error::fromErrno(int err) { return error(errnoText(err)); }

error error::wrap(std::string_view context) const {
  std::string m(context);
  m += ": ";
  m += message_;
  return error(std::move(m));
}

}  // namespace process
