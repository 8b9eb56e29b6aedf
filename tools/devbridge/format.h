// The console's text: how replies read for a person (a listing like
// "ls -l", the fields of one entry, an error with its symbolic name) and how
// a typed line splits into words, numbers and modes.
//
// Times print in the local time zone. Names that hold control characters or
// bytes that are not UTF-8 print in double quotes with backslash escapes, so
// that one entry always takes one line.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/v1/sandbox.pb.h"

namespace devbridge {

// "drwxr-xr-x": the kind letter (d l c b p s, - for a file) and the nine
// permissions, with s S t T where set-user-ID, set-group-ID and sticky are set.
std::string modeString(std::uint32_t mode);

// "directory", "symbolic link", "file", ...
std::string_view kindName(std::uint32_t mode);

// The host's symbolic name of an error number ("ENOENT" for 2 here); empty
// for a number outside the ones the file service produces.
std::string_view errnoName(int code);

// "error 2 ENOENT: lstat /s/x: no such file or directory"; without a name
// for an unknown number: "error 99: ...".
std::string errorLine(const sandbox::v1::Error& error);

// One line per entry: mode string, size right-aligned to the widest, local
// modification time to the minute, name.
std::vector<std::string> listingLines(const sandbox::v1::ReadDirResponse& listing);

// The fields of one entry, one per line, the raw mode word included.
std::vector<std::string> statLines(std::string_view path, const sandbox::v1::FileInfo& info);

// The name as it prints: unchanged, or quoted when it would break the line.
std::string printableName(std::string_view name);

struct splitResult {
  std::vector<std::string> words;
  std::string error;  // empty when the line split
};

// The word of line at pos or after it (blanks skipped), by the rules of
// splitWords; pos moves past it. False at the end of the line; error tells
// why a word does not end.
bool takeWord(std::string_view line, std::size_t& pos, std::string& word, std::string& error);

// Words separated by blanks; '...' keeps everything, "..." keeps everything
// but \" and \\, and a backslash outside quotes keeps the next character.
// "" is an empty word (the shared folder itself, as a path).
splitResult splitWords(std::string_view line);

// A signed decimal 64-bit number, nothing around it.
std::optional<std::int64_t> parseInt64(std::string_view text);

// An octal Unix mode up to 7777 as the mode word of create requests: the
// permissions, and 4000, 2000, 1000 as set-user-ID, set-group-ID and sticky.
std::optional<std::uint32_t> parseMode(std::string_view octal);

}  // namespace devbridge
