/*
 * Checks the command-line parser against fixed expectations. usage() must produce the exact help
 * layout. parseCommandLine turns an argument list into one of four outcomes: run, help, version or
 * malformed. For run, only the three option fields are compared; for help the message is the usage
 * text alone, and for malformed it is one error line followed by the usage text.
 */
#include "process/cmdline.h"

#include <gtest/gtest.h>

namespace process {
namespace {

// Expected output of usage("prog"); the help and malformed rows build their expected messages from
// it, so a layout change only has to be made here.
const std::string usageText =
    "Usage of prog:\n"
    "  -log-dir string\n"
    "    \tlog directory (default: ~/.vorel/logs)\n"
    "  -shared-folder string\n"
    "    \tpath to the shared folder\n"
    "  -ws string\n"
    "    \twebsocket server url (default \"ws://127.0.0.1:19780/sidecar\")\n"
    "  -version\n"
    "    \tprint the version and exit\n";

TEST(CommandLine, UsageLayout) { EXPECT_EQ(usage("prog"), usageText); }

// One table row: the arguments after the program name, the expected outcome, the message's first
// line, and, for run only, the expected options in the order shared folder, ws URL, log directory.
struct parseCase {
  std::vector<std::string> args;
  parseOutcome::kind outcome;
  std::string firstLine;  // of the message, for help and malformed
  options opts;
};

TEST(CommandLine, ParsesAsSpecified) {
  // The default URL fills the ws slot of every run row that gives no --ws.
  const std::string ws(defaultWSURL);
  // One or two dashes are accepted, with the value either as the next word or after '='. Any bare
  // word, or any word after '--', makes the line malformed. --version wins over earlier options,
  // but giving it a value is bad syntax.
  const std::vector<parseCase> cases = {
      {{}, parseOutcome::run, "", {"", ws, ""}},
      {{"--shared-folder", "/x"}, parseOutcome::run, "", {"/x", ws, ""}},
      {{"-shared-folder=/x", "-ws", "y"}, parseOutcome::run, "", {"/x", "y", ""}},
      {{"--ws=a", "--ws=b"}, parseOutcome::run, "", {"", "b", ""}},              // last value wins
      {{"--ws="}, parseOutcome::run, "", {"", "", ""}},                          // an empty value is a value
      {{"--log-dir", "-", "--ws", "z"}, parseOutcome::run, "", {"", "z", "-"}},  // a value may start with -
      {{"--shared-folder", "/x", "--"}, parseOutcome::run, "", {"/x", ws, ""}},
      // Regression: the options after a stray word were dropped silently,
      // and the sidecar dialled the default address.
      {{"--shared-folder", "/x", "stray", "--ws", "y"}, parseOutcome::malformed, "unexpected argument: \"stray\"", {}},
      {{"-", "--ws", "y"}, parseOutcome::malformed, "unexpected argument: \"-\"", {}},
      {{"--", "--bogus"}, parseOutcome::malformed, "unexpected argument: \"--bogus\"", {}},
      {{"--ws", "y", ""}, parseOutcome::malformed, "unexpected argument: \"\"", {}},
      {{"-h"}, parseOutcome::help, "Usage of prog:", {}},
      {{"--help"}, parseOutcome::help, "Usage of prog:", {}},
      {{"-version"}, parseOutcome::version, "", {}},
      {{"--shared-folder", "/x", "--version"}, parseOutcome::version, "", {}},
      {{"--version=1"}, parseOutcome::malformed, "bad flag syntax: --version=1", {}},
      {{"--bogus"}, parseOutcome::malformed, "flag provided but not defined: -bogus", {}},
      {{"-bogus=1"}, parseOutcome::malformed, "flag provided but not defined: -bogus", {}},
      {{"--ws"}, parseOutcome::malformed, "flag needs an argument: -ws", {}},
      {{"---ws", "x"}, parseOutcome::malformed, "bad flag syntax: ---ws", {}},
      {{"-=x"}, parseOutcome::malformed, "bad flag syntax: -=x", {}},
      {{"--=x"}, parseOutcome::malformed, "bad flag syntax: --=x", {}},
  };
  for (const auto& c : cases) {
    // Names the argument list of the current row in any failure message.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto got = parseCommandLine("prog", c.args);
    // An ASSERT failure here ends the whole test, so rows after the first wrong outcome are not
    // checked.
    ASSERT_EQ(got.outcome, c.outcome);
    if (c.outcome == parseOutcome::run) {
      EXPECT_EQ(got.opts.sharedFolder, c.opts.sharedFolder);
      EXPECT_EQ(got.opts.ws, c.opts.ws);
      EXPECT_EQ(got.opts.logDir, c.opts.logDir);
      continue;
    }
    if (c.outcome == parseOutcome::version) continue;  // the caller prints it
    // Keeps the text up to the first newline; when there is none, find returns npos and substr
    // keeps the whole message.
    EXPECT_EQ(got.message.substr(0, got.message.find('\n')), c.firstLine);
    // For example, --bogus must give "flag provided but not defined: -bogus", a newline, and then
    // the full usage text.
    const auto want = c.outcome == parseOutcome::help ? usageText : c.firstLine + "\n" + usageText;
    EXPECT_EQ(got.message, want);
  }
}

}  // namespace
}  // namespace process
