// The console's words for a person: refusals explained, Tab completion,
// hints and times.
#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "completion.h"
#include "explain.h"
#include "sandbox/handlers.h"
#include "terminal_format.h"

namespace devbridge {
namespace {

using sandbox::v1::Request;

// Builds the error the request came back with, from an errno value and its message text.
sandbox::v1::Error error(int code, std::string message) {
  sandbox::v1::Error e;
  e.set_code(code);
  e.set_message(std::move(message));
  return e;
}

Request stat(std::string path) {
  Request r;
  r.mutable_stat()->set_path(std::move(path));
  return r;
}

// The path is always "f". Only the offset and size vary, to reach the range checks.
Request read(std::int64_t offset, std::int64_t size) {
  Request r;
  r.mutable_read_file()->set_path("f");
  r.mutable_read_file()->set_offset(offset);
  r.mutable_read_file()->set_size(size);
  return r;
}

Request remove(std::string path) {
  Request r;
  r.mutable_remove()->set_path(std::move(path));
  return r;
}

// explainError reads the request's paths or numbers to say why an error happened, and returns ""
// when the message needs nothing added. For "invalid path" the cases expect these explanations in
// turn: a path leaving through "..", a name beginning with two dots, range checks on reads, writes
// and truncates, and otherwise a symbolic link. Names with control bytes are quoted with escapes.
TEST(Explain, RefusalsInWords) {
  Request rename;
  rename.mutable_rename()->set_from_path("a");
  rename.mutable_rename()->set_to_path("docs");
  // A copy whose second path alone leaves the folder, so the explanation must check both paths of
  // a rename.
  Request renameOut = rename;
  renameOut.mutable_rename()->set_to_path("x/../../y");
  Request write;
  write.mutable_write_file()->set_path("new");
  Request writeBefore = write;
  writeBefore.mutable_write_file()->set_offset(-4);
  Request truncate;
  truncate.mutable_truncate()->set_size(-1);
  Request list;
  list.mutable_read_dir()->set_path("f");
  struct explainCase {
    const char* name;
    Request request;
    sandbox::v1::Error error;
    std::string why;  // empty: the sidecar's message says enough
  };
  // One error shared by every path case, so each explanation has to come from the request alone.
  const auto invalidPath = error(EINVAL, "invalid path");
  const explainCase cases[] = {
      {"leaves the folder", stat("../x"), invalidPath, "../x leaves the shared folder"},
      {"leaves it from inside", stat("a/../../x"), invalidPath, "a/../../x leaves the shared folder"},
      {"absolute paths are inside", stat("/etc/passwd"), invalidPath,
       "a symbolic link on /etc/passwd leads out of the shared folder"},
      {"two dots that begin a name", stat("..cache"), invalidPath,
       "..cache: a path that begins with two dots is refused, even as a name inside the folder"},
      {"a link out", stat("out/f"), invalidPath, "a symbolic link on out/f leads out of the shared folder"},
      {"a link out, removed", remove("out"), invalidPath,
       "a symbolic link on out leads out of the shared folder; the sidecar refuses such a link even to remove it"},
      {"a name that needs quotes", stat("a\tb/../../.."), invalidPath, "\"a\\tb/../../..\" leaves the shared folder"},
      {"rename: the second path", renameOut, invalidPath, "x/../../y leaves the shared folder"},
      {"rename: a link on either", rename, invalidPath, "a symbolic link on a or docs leads out of the shared folder"},
      {"negative offset", read(-1, 10), invalidPath, "the offset -1 is negative"},
      {"negative size", read(0, -1), invalidPath, "the size -1 is negative"},
      {"too large a read", read(0, sandbox::maxReadSize + 1), invalidPath,
       "a read asks for at most 64 MiB, 67108864 bytes"},
      {"past the largest position", read(INT64_MAX, 1), invalidPath,
       "the offset and the size together pass the largest file position"},
      {"the largest read is no problem of size", read(0, sandbox::maxReadSize), invalidPath,
       "a symbolic link on f leads out of the shared folder"},
      {"write before the start", writeBefore, invalidPath, "the offset -4 is negative"},
      {"truncate below zero", truncate, invalidPath, "the size -1 is negative"},
      {"a folder without -r", remove("docs"), error(EINVAL, "invalid argument"),
       "docs is a folder: rm -r removes it once it is empty"},
      {"a folder that is not empty", remove("docs"), error(ENOTEMPTY, "remove /s/docs: directory not empty"),
       "docs is a folder that is not empty: rm removes one entry at a time"},
      {"onto a folder", rename, error(EEXIST, "rename /s/a /s/docs: file exists"),
       "docs is a folder: mv never replaces a folder, not even an empty one"},
      {"put into nothing", write, error(ENOENT, "open /s/new: no such file or directory"),
       "put writes only into a file that exists: make it with touch first"},
      {"cat of a folder", read(0, 10), error(EISDIR, "read /s/f: is a directory"), "that is a folder: ls lists it"},
      {"ls of a file", list, error(ENOTDIR, "fdopendir /s/f: not a directory"),
       "that is not a folder: stat or cat shows it"},
      {"says enough itself", stat("missing"), error(ENOENT, "lstat /s/missing: no such file or directory"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(explainError(c.request, c.error), c.why);
  }
  // The line joins the code, its errno name and the message, with the explanation in parentheses
  // only when it is non-empty.
  EXPECT_EQ(explainedErrorLine(stat("../x"), invalidPath),
            "error 22 EINVAL: invalid path (../x leaves the shared folder)");
  EXPECT_EQ(explainedErrorLine(stat("missing"), error(ENOENT, "lstat m: no such file or directory")),
            "error 2 ENOENT: lstat m: no such file or directory");
}

// A shared folder and a local one, as the sources list them.
completionSources fakeSources(std::vector<std::string>* asked = nullptr) {
  // The key "" is the shared folder's top. The bool in each entry marks a folder, which completion
  // ends with "/".
  static const std::map<std::string, std::vector<entryName>> remote = {
      {"", {{"docs", true}, {"hello.txt", false}, {"help.md", false}, {".hidden", false}}},
      {"docs", {{"a b.md", false}, {"it's", false}, {"sub", true}}},
      {"/", {{"docs", true}}},
  };
  completionSources s;
  // Records each folder asked for when asked is non-null. An unknown folder such as "nowhere"
  // yields nullopt, and completion then inserts nothing.
  s.remote = [asked](const std::string& folder) -> std::optional<std::vector<entryName>> {
    if (asked) asked->push_back(folder);
    const auto it = remote.find(folder);
    if (it == remote.end()) return std::nullopt;
    return it->second;
  };
  // The local side lists only its top, so put's first argument completes from here and its second
  // from the shared folder.
  s.local = [](const std::string& folder) -> std::optional<std::vector<entryName>> {
    if (folder != "") return std::nullopt;
    return std::vector<entryName>{{"local.txt", false}};
  };
  s.shells = [] { return std::vector<std::string>{"build", "shell"}; };
  return s;
}

TEST(Completion, WhatTabDoes) {
  struct tabCase {
    const char* line;
    std::string insert;
    std::vector<std::string> candidates = {};
  };
  // A single match is inserted in full with a trailing space, or with "/" for a folder. Several
  // matches insert their common prefix, and candidates are listed only when nothing more can be
  // inserted: "cat he" adds "l", then "cat hel" lists both files. Hidden names appear only once
  // the typed word begins with a dot.
  const tabCase cases[] = {
      {"", "", {}},  // every command: too many to be useful, none shared
      {"ca", "t "},
      {"vi", "ew"},  // view, view-last
      {"view", "", {"view", "view-last"}},
      {"res", "et"},
      {"nosuch x", ""},
      // Paths in the shared folder, a folder ready for what it holds.
      {"cat ", "", {"docs/", "hello.txt", "help.md"}},
      {"cat he", "l", {}},
      {"cat hel", "", {"hello.txt", "help.md"}},
      {"cat hello", ".txt "},
      {"ls d", "ocs/"},
      {"cat docs/", "", {"a b.md", "it's", "sub/"}},
      {"cat docs/s", "ub/"},
      {"cat .h", "idden "},
      {"cat /d", "ocs/"},
      {"cat nowhere/x", ""},
      // Quoting follows the word as typed.
      {"cat docs/a", "\\ b.md "},
      {"cat \"docs/a", " b.md\" "},
      {"cat 'docs/a", " b.md' "},
      {"cat docs/i", "t\\'s "},
      {"cat docs/a\\ ", "b.md "},
      // Past the places of the usage line: nothing; OFFSET: nothing.
      {"cat hello.txt ", ""},
      {"mv hello.txt d", "ocs/"},
      // Options, then what they take.
      {"rm -", "r "},
      {"rm -r d", "ocs/"},
      {"run --m", "ax-token "},
      {"run -t ", "", {"build", "shell"}},
      {"run -t b", "uild "},
      {"run -d d", "ocs/"},
      {"run --max-token ", ""},
      {"run -t build -", "", {"--front", "--max-token", "-d"}},
      // A run's command line: its first word is the shell's business, later words are paths.
      {"run ca", ""},
      {"run cat he", "l"},
      {"run -- -x d", "ocs/"},
      {"put l", "ocal.txt "},
      {"put local.txt h", "el"},
      {"help vie", "w"},
      {"log a", "ll "},
      {"kill -t s", "hell "},
  };
  const auto sources = fakeSources();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = completeLine(c.line, sources);
    EXPECT_EQ(r.insert, c.insert);
    // An empty line offers every command, so its candidates are checked by count below instead of
    // one by one.
    if (std::string_view(c.line).empty()) continue;
    EXPECT_EQ(r.candidates, c.candidates);
  }
  EXPECT_GT(completeLine("", sources).candidates.size(), 10u) << "every command";

  // Only a place that holds a path asks the sidecar.
  std::vector<std::string> asked;
  const auto counting = fakeSources(&asked);
  completeLine("cat docs/sub/x", counting);
  completeLine("touch a 6", counting);
  completeLine("send-line ca", counting);
  EXPECT_EQ(asked, std::vector<std::string>{"docs/sub"});
}

TEST(TerminalText, HintsAndTimes) {
  // The hint names the shell and suggests reset, adding "-t NAME" for any shell other than
  // "shell". Messages without a known cause get no hint.
  EXPECT_EQ(errorHint("failed to run command: the shell has exited", "shell"),
            "hint: the shell \"shell\" has exited; \"reset\" starts a fresh one");
  EXPECT_EQ(errorHint("failed to run command: the shell has exited", "b"),
            "hint: the shell \"b\" has exited; \"reset -t b\" starts a fresh one");
  EXPECT_NE(errorHint("terminal closed before command finished", "b").find("\"reset -t b\""), std::string::npos);
  EXPECT_EQ(errorHint("must provide command", "shell"), "");

  using namespace std::chrono_literals;
  // Under ten seconds the true flag gives tenths, cut rather than rounded, so 9990 ms is "9.9s",
  // and false gives whole seconds. Above a minute, the minutes and seconds take two digits each.
  EXPECT_EQ(elapsedText(430ms, true), "0.4s");
  EXPECT_EQ(elapsedText(9990ms, true), "9.9s");
  EXPECT_EQ(elapsedText(9990ms, false), "9s");
  EXPECT_EQ(elapsedText(42s, true), "42s");
  EXPECT_EQ(elapsedText(125s, false), "2m05s");
  EXPECT_EQ(elapsedText(3725s, true), "1h02m05s");

  // A first line shaped like a prompt and a command is taken as the output's real start. A bare
  // number, as from the middle of seq, marks output cut at its start.
  EXPECT_FALSE(outputCutAtStart("/home/me/demo$ seq 1 200000"));
  EXPECT_FALSE(outputCutAtStart("~# ls"));
  EXPECT_TRUE(outputCutAtStart("67238"));
}

}  // namespace
}  // namespace devbridge
