// The sidecar's command line: three string options, written with one or two
// dashes, as -opt=value or -opt value. Parsing stops at the first argument
// that is not an option or after "--"; a repeated option keeps its last value.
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
  enum kind { run, help, malformed };
  kind outcome = run;
  options opts;
  // What to print on standard error before exiting (help and malformed).
  std::string message;
};

// args excludes the program name; program is the invocation name.
parseOutcome parseCommandLine(std::string_view program, const std::vector<std::string>& args);

// The usage summary, with the program's invocation name.
std::string usage(std::string_view program);

}  // namespace process
