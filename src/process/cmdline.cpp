/*
 * Parses the sidecar's arguments against a fixed table of string options, each row naming the
 * field of options it fills through a member pointer, so one loop handles all three.
 * parseCommandLine walks args until a non-option or "--", splits "name=value" or takes the
 * following argument as the value, and stores it into a default-constructed options. -h, -help and
 * -version are matched only when no table row has that name. Every refusal goes through malformed,
 * which appends the usage summary that usage builds from the same table.
 */
#include "process/cmdline.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "process/format.h"

namespace process {
namespace {

struct optionSpec {
  std::string_view name;
  std::string_view help;
  // Member pointer into options that parseCommandLine assigns the value through.
  std::string options::*field;
  // Shown in usage as "(default ...)" only when non-empty; the value a run starts with comes from
  // options itself.
  std::string_view defaultValue;
};

// In the order the usage summary lists them (alphabetical).
const std::array<optionSpec, 3> specs{{
    {"log-dir", "log directory (default: ~/.vorel/logs)", &options::logDir, ""},
    {"shared-folder", "path to the shared folder", &options::sharedFolder, ""},
    {"ws", "websocket server url", &options::ws, defaultWSURL},
}};

parseOutcome malformed(std::string_view program, const std::string& line) {
  return {parseOutcome::malformed, {}, line + "\n" + usage(program)};
}

}  // namespace

std::string usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& spec : specs) {
    out += fmt::format("  -{} string\n    \t{}", spec.name, spec.help);
    if (!spec.defaultValue.empty()) out += fmt::format(" (default {})", quote(spec.defaultValue));
    out += "\n";
  }
  out += "  -version\n    \tprint the version and exit\n";
  return out;
}

parseOutcome parseCommandLine(std::string_view program, const std::vector<std::string>& args) {
  options opts;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option, "-" included
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    // Refuses "---x" and "-=v": after the dashes, a name may not start with a dash or an equals
    // sign.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return malformed(program, fmt::format("bad flag syntax: {}", arg));

    std::optional<std::string_view> value;
    // Splits at the first '=', so "-ws=a=b" sets ws to "a=b", and "-ws=" sets it empty rather than
    // taking the next argument.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const optionSpec* spec = nullptr;
    for (const auto& s : specs)
      if (s.name == name) spec = &s;
    if (!spec) {
      if (name == "h" || name == "help") return {parseOutcome::help, {}, usage(program)};
      if (name == "version" && !value) return {parseOutcome::version, {}, ""};
      // "-version=x" is refused, since -version takes no value.
      if (name == "version") return malformed(program, fmt::format("bad flag syntax: {}", arg));
      return malformed(program, fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (i + 1 == args.size()) return malformed(program, fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, so "-ws -h" sets ws to "-h".
      value = args[++i];
    }
    opts.*(spec->field) = std::string(*value);
  }
  // i stops at the first non-option, so any argument left after the options, words after "--"
  // included, is refused.
  if (i < args.size()) return malformed(program, fmt::format("unexpected argument: {}", quote(args[i])));
  return {parseOutcome::run, std::move(opts), ""};
}

}  // namespace process
