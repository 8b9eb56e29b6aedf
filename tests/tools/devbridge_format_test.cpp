// The console's pure text: mode strings, error lines, word splitting, modes
// and the command line.
#include <cerrno>

#include <gtest/gtest.h>

#include "format.h"
#include "options.h"
#include "sandbox/file_info.h"

namespace devbridge {
namespace {

// Each case pairs a mode with its ten-character string and kind name. Mode 0 gives "----------"
// and "file", so having no type bits means a regular file. A device without modeCharDevice is 'b'
// and "device"; with it, 'c' and "character device".
TEST(Format, ModeString) {
  struct modeCase {
    std::uint32_t mode;
    const char* text;
    std::string_view kind;
  };
  const modeCase cases[] = {
      {0644, "-rw-r--r--", "file"},
      {sandbox::modeDir | 0755, "drwxr-xr-x", "directory"},
      {sandbox::modeSymlink | 0777, "lrwxrwxrwx", "symbolic link"},
      {sandbox::modeDevice | sandbox::modeCharDevice | 0666, "crw-rw-rw-", "character device"},
      {sandbox::modeDevice | 0660, "brw-rw----", "device"},
      {sandbox::modeNamedPipe | 0600, "prw-------", "named pipe"},
      {sandbox::modeSocket | 0755, "srwxr-xr-x", "socket"},
      {0, "----------", "file"},
      // Special bits: lower case over execute, upper case without it.
      {sandbox::modeSetuid | sandbox::modeSetgid | 0755, "-rwsr-sr-x", "file"},
      {sandbox::modeSetuid | sandbox::modeSetgid | 0644, "-rwSr-Sr--", "file"},
      {sandbox::modeDir | sandbox::modeSticky | 0777, "drwxrwxrwt", "directory"},
      {sandbox::modeDir | sandbox::modeSticky | 0776, "drwxrwxrwT", "directory"},
  };
  for (const auto& c : cases) {
    // std::oct prints a failing mode in octal, e.g. 644 rather than 420.
    EXPECT_EQ(modeString(c.mode), c.text) << std::oct << c.mode;
    EXPECT_EQ(kindName(c.mode), c.kind) << c.text;
  }
}

// The name comes from the host's errno table, so ENOTEMPTY's number is built with std::to_string
// rather than fixed. A code with no name, such as 9999, drops the name and its space. The loop
// checks only that these common codes have some name.
TEST(Format, ErrorLineNamesTheHostsErrno) {
  sandbox::v1::Error e;
  e.set_code(ENOENT);
  e.set_message("lstat /s/x: no such file or directory");
  EXPECT_EQ(errorLine(e), "error 2 ENOENT: lstat /s/x: no such file or directory");
  e.set_code(ENOTEMPTY);  // 39 here, 66 on macOS
  e.set_message("remove /s/d: directory not empty");
  EXPECT_EQ(errorLine(e), "error " + std::to_string(ENOTEMPTY) + " ENOTEMPTY: remove /s/d: directory not empty");
  e.set_code(9999);
  e.set_message("odd");
  EXPECT_EQ(errorLine(e), "error 9999: odd");
  for (int code : {EPERM, EIO, EACCES, EEXIST, ENOTDIR, EISDIR, EINVAL, ENOSPC})
    EXPECT_FALSE(errnoName(code).empty()) << code;
}

// The size column is right-aligned to the widest size: 123456 is six wide, so 7 gets six spaces. A
// name with a newline is printed quoted and escaped, so each entry stays on one line.
TEST(Format, ListingAlignsSizesAndKeepsOneLinePerEntry) {
  sandbox::v1::ReadDirResponse listing;
  auto* a = listing.add_entries();
  a->set_name("big");
  a->mutable_info()->set_size(123456);
  a->mutable_info()->set_mode(0644);
  auto* b = listing.add_entries();
  b->set_name("two\nlines");
  b->mutable_info()->set_size(7);
  b->mutable_info()->set_mode(sandbox::modeDir | 0755);
  const auto lines = listingLines(listing);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("-rw-r--r-- 123456 ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" big")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("drwxr-xr-x      7 ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" \"two\\nlines\"")) << lines[1];
}

// Blanks and tabs separate words, and single quotes keep text literal. Inside double quotes, a
// backslash escapes only a quote or a backslash, so \n stays as two characters; outside quotes, it
// escapes the next character. Adjacent pieces join: x''y gives xy, while "" alone gives one empty
// word. Any error leaves words empty.
TEST(Format, SplitWords) {
  struct splitCase {
    const char* line;
    std::vector<std::string> words;
    const char* error;
  };
  const splitCase cases[] = {
      {"", {}, ""},
      {"  a   b\tc  ", {"a", "b", "c"}, ""},
      {"'my file' \"x \\\"y\\\" \\\\ \\n\"", {"my file", "x \"y\" \\ \\n"}, ""},
      {"a\\ b c\\'d", {"a b", "c'd"}, ""},
      {"\"\" x''y", {"", "xy"}, ""},
      {"'open", {}, "unterminated quote"},
      {"\"open \\\"", {}, "unterminated quote"},
      {"end\\", {}, "backslash at the end of the line"},
  };
  for (const auto& c : cases) {
    const auto r = splitWords(c.line);
    EXPECT_EQ(r.words, c.words) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
  }
}

// parseInt64 takes only an optional minus and decimal digits, rejecting a plus, blanks, hex,
// trailing text and INT64_MAX + 1. parseMode reads octal, and a fourth leading digit carries 4
// setuid, 2 setgid and 1 sticky: 3777 is setgid|sticky|0777.
TEST(Format, NumbersAndModes) {
  EXPECT_EQ(parseInt64("-1"), -1);
  EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "+1", "1x", "0x10", "9223372036854775808", " 1"})
    EXPECT_EQ(parseInt64(bad), std::nullopt) << bad;

  EXPECT_EQ(parseMode("644"), 0644u);
  EXPECT_EQ(parseMode("0755"), 0755u);
  EXPECT_EQ(parseMode("4755"), sandbox::modeSetuid | 0755);
  EXPECT_EQ(parseMode("3777"), sandbox::modeSetgid | sandbox::modeSticky | 0777);
  for (const char* bad : {"", "8", "-1", "10000", "rw"}) EXPECT_EQ(parseMode(bad), std::nullopt) << bad;
}

TEST(Options, CommandLine) {
  // Both "--name value" and "-name=value" forms are accepted; -c may repeat, and its commands are
  // kept in order.
  const auto r = parseOptions("devbridge", {"--shared-folder", "/s", "-listen=127.0.0.1:9000", "--json", "-c", "ls",
                                            "-c=stat a", "--sidecar", "/bin/sc", "--log-dir", "/l"});
  ASSERT_EQ(r.outcome, parsedOptions::run) << r.message;
  EXPECT_EQ(r.opts.sharedFolder, "/s");
  EXPECT_EQ(r.opts.port, 9000);
  EXPECT_TRUE(r.opts.json);
  EXPECT_EQ(r.opts.commands, (std::vector<std::string>{"ls", "stat a"}));
  EXPECT_EQ(r.opts.sidecar, "/bin/sc");
  EXPECT_EQ(r.opts.logDir, "/l");

  EXPECT_EQ(parseOptions("devbridge", {"-h"}).outcome, parsedOptions::help);
  // Each of these is malformed, and every malformed message carries the usage text.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--listen", "0.0.0.0:80"},
                                                               {"--listen", "127.0.0.1:99999"},
                                                               {"--listen", "9000"},
                                                               {"--bogus", "x"},
                                                               {"-c"},
                                                               {"stray"}}) {
    const auto m = parseOptions("devbridge", bad);
    EXPECT_EQ(m.outcome, parsedOptions::malformed) << bad[0];
    EXPECT_NE(m.message.find("Usage: devbridge"), std::string::npos);
  }

  // An unknown option is told as such, whatever follows it.
  for (const auto& bogus : std::vector<std::vector<std::string>>{{"--bogus"}, {"--bogus", "x"}, {"--bogus=x"}}) {
    const auto m = parseOptions("devbridge", bogus);
    EXPECT_EQ(m.outcome, parsedOptions::malformed);
    EXPECT_TRUE(m.message.starts_with("unknown option: --bogus\n")) << m.message;
  }
  // A missing value is reported by name before the usage text.
  EXPECT_TRUE(parseOptions("devbridge", {"--log-dir"}).message.starts_with("option needs a value: --log-dir\n"));

  const auto more = parseOptions("devbridge", {"--keep-logs", "--history", "/h/file"});
  ASSERT_EQ(more.outcome, parsedOptions::run) << more.message;
  EXPECT_TRUE(more.opts.keepLogs);
  EXPECT_EQ(more.opts.historyFile, "/h/file");
  // The state folder is used only when it is absolute; a null or relative one falls back to home
  // plus .local/state, and both empty gives an empty path.
  EXPECT_EQ(defaultHistoryFile("/state", "/home/me"), "/state/devbridge/history");
  EXPECT_EQ(defaultHistoryFile(nullptr, "/home/me"), "/home/me/.local/state/devbridge/history");
  EXPECT_EQ(defaultHistoryFile("relative", "/home/me"), "/home/me/.local/state/devbridge/history");
  EXPECT_EQ(defaultHistoryFile("", ""), "");

  // The last path component of devbridge's own path is replaced with "sidecar", keeping the folder
  // as given.
  EXPECT_EQ(defaultSidecar("/opt/x/devbridge"), "/opt/x/sidecar");
  EXPECT_EQ(defaultSidecar("build/devbridge"), "build/sidecar");
}

}  // namespace
}  // namespace devbridge
