// The start-up path of the command line on arbitrary arguments: parsing,
// then the bridge address and the announced folder name made from what it
// parsed. The input is the arguments separated by NUL bytes.
//
// Properties: help is the usage summary, and a malformed line says why and
// ends with it; the options parsed come back the same when written out again
// as "--name=value"; a normalised address normalises to itself; a folder
// name holds no slash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "process/cmdline.h"
#include "process/path.h"
#include "process/wsurl.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "process_cmdline_fuzz: %s\n", what);
    std::abort();
  }
}

constexpr std::string_view program = "sidecar";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  const auto parsed = process::parseCommandLine(program, args);
  const auto usage = process::usage(program);
  switch (parsed.outcome) {
    case process::parseOutcome::help:
      check(parsed.message == usage, "help is the usage summary");
      return 0;
    case process::parseOutcome::malformed:
      check(parsed.message.ends_with("\n" + usage), "a malformed line ends with the usage summary");
      check(parsed.message.starts_with("flag provided but not defined: -") ||
                parsed.message.starts_with("flag needs an argument: -") ||
                parsed.message.starts_with("bad flag syntax: ") ||
                // An argument after the options ("--" ends them) is refused, not ignored.
                parsed.message.starts_with("unexpected argument: "),
            "a malformed line says why");
      return 0;
    case process::parseOutcome::version:
      return 0;  // the caller prints the version
    case process::parseOutcome::run:
      break;
  }

  const auto& o = parsed.opts;
  const auto again = process::parseCommandLine(
      program, {"--shared-folder=" + o.sharedFolder, "--ws=" + o.ws, "--log-dir=" + o.logDir});
  check(again.outcome == process::parseOutcome::run, "written-out options parse");
  check(again.opts.sharedFolder == o.sharedFolder && again.opts.ws == o.ws && again.opts.logDir == o.logDir,
        "written-out options parse to themselves");

  const auto ws = wsurl::Normalize(o.ws, "/sidecar");
  if (!ws.err) {
    const auto twice = wsurl::Normalize(ws.url, "/sidecar");
    check(!twice.err && twice.url == ws.url, "a normalised address normalises to itself");
    wsurl::target target;
    check(!wsurl::Parse(ws.url, target), "a normalised address splits into what a dial needs");
    check(!target.host.empty() && target.resource.starts_with('/'), "a dial target has a host and a resource");
  }
  check(process::folderNameFromPath(o.sharedFolder).find('/') == std::string::npos, "a folder name has no slash");
  return 0;
}
