// What Tab completes at the console: a command's name in the first word;
// after it, what the command's usage line names at that place: its options,
// a path in the shared folder (listed by the sidecar, through read_dir), a
// local path, a shell's name, a command's name, or a fixed word. A word
// inside COMMAND (a run's command line) after its first completes as a
// path in the shared folder, where the shells start.
//
// The word under completion is read by the console's quoting rules
// (splitWords), and what is inserted is quoted to match: a blank gets a
// backslash outside quotes. One candidate completes the word and adds a
// blank (a folder adds "/" instead, ready for what it holds); several
// extend it by what they share, or, when they share no more, are listed.
//
// Thread safety: pure, but for what the sources do.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.h"

namespace devbridge {

struct entryName {
  std::string name;
  bool folder = false;
};

struct completionSources {
  // The entries of a folder (the shared folder's, by a path relative to it;
  // a local one, by a local path); nothing when it cannot be listed.
  std::function<std::optional<std::vector<entryName>>(const std::string&folder)> remote, local;
  std::function<std::vector<std::string>()> shells;  // the shells' names known so far
};

completion completeLine(std::string_view lineBeforeCursor, const completionSources& sources);

struct session;
// The sources of the console: the sidecar's read_dir (quietly: a folder
// that cannot be listed completes nothing), the local file system, and the
// shells the session knows.
completionSources consoleSources(session& s);

}  // namespace devbridge
