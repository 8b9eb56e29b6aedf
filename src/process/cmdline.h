// The sidecar's command line: three string options, written with one or two
// dashes, as -opt=value or -opt value, and -h and -version. The options end
// at the first argument that is not one, or after "--"; an argument left
// after them is refused, so that a stray word cannot make the sidecar drop
// the options behind it silently. A repeated option keeps its last value.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace process {

inline constexpr std::string_view defaultWSURL = "ws://127.0.0.1:19780/sidecar";

struct options {
  std::string sharedFolder;
  std::string ws{defaultWSURL};
  std::string logDir;
};

struct parseOutcome {
  enum kind { run, help, version, malformed };
  kind outcome = run;
  options opts;
  // What to print on standard error before exiting (help and malformed;
  // the caller prints the version).
  std::string message;
};

// args excludes the program name; program is the invocation name.
parseOutcome parseCommandLine(std::string_view program, const std::vector<std::string>& args);

// The usage summary, with the program's invocation name.
std::string usage(std::string_view program);

}  // namespace process
