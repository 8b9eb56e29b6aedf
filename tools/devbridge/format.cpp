/*
 * Turns the sidecar's replies into the console's text, and reads the console's typed words back.
 * File modes become an ls-style word and a kind name, and error codes become host errno names.
 * Listings and stat replies become whole lines, with names escaped only when they hold something
 * unprintable. On input, takeWord and splitWords split a line by its quoting, while parseInt64 and
 * parseMode turn words into numbers, the latter into the sidecar's mode word.
 */
#include "format.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "process/decimal.h"
#include "process/format.h"
#include "sandbox/file_info.h"

namespace devbridge {
namespace {

struct errnoEntry {
  int code;
  std::string_view name;
};

// The numbers a file operation can fail with, by the host's own values
// (ENOTEMPTY is 39 here and 66 on macOS).
constexpr errnoEntry errnoNames[] = {
    {EPERM, "EPERM"},           {ENOENT, "ENOENT"},
    {EINTR, "EINTR"},           {EIO, "EIO"},
    {ENXIO, "ENXIO"},           {EBADF, "EBADF"},
    {EAGAIN, "EAGAIN"},         {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},         {EFAULT, "EFAULT"},
    {EBUSY, "EBUSY"},           {EEXIST, "EEXIST"},
    {EXDEV, "EXDEV"},           {ENODEV, "ENODEV"},
    {ENOTDIR, "ENOTDIR"},       {EISDIR, "EISDIR"},
    {EINVAL, "EINVAL"},         {ENFILE, "ENFILE"},
    {EMFILE, "EMFILE"},         {ETXTBSY, "ETXTBSY"},
    {EFBIG, "EFBIG"},           {ENOSPC, "ENOSPC"},
    {ESPIPE, "ESPIPE"},         {EROFS, "EROFS"},
    {EMLINK, "EMLINK"},         {ENAMETOOLONG, "ENAMETOOLONG"},
    {ENOTEMPTY, "ENOTEMPTY"},   {ELOOP, "ELOOP"},
    {EOVERFLOW, "EOVERFLOW"},   {EDQUOT, "EDQUOT"},
    {EOPNOTSUPP, "EOPNOTSUPP"},
};

// "2026-03-10 14:03", or with seconds and the zone "2026-03-10 14:03:07 +0100".
std::string localTime(std::int64_t unixSeconds, bool precise) {
  // If localtime_r fails, the raw seconds are shown instead. strftime returns 0 when the text does
  // not fit, which would give an empty string, but 64 bytes hold either form.
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::to_string(unixSeconds);
  char buf[64];
  const auto n = precise ? std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm)
                         : std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string modeString(std::uint32_t mode) {
  std::string s(10, '-');
  // The first matching kind bit sets the first letter, in the same order kindName tests them; no
  // kind bit leaves "-" for a plain file.
  if (mode & sandbox::modeDir)
    s[0] = 'd';
  else if (mode & sandbox::modeSymlink)
    s[0] = 'l';
  else if (mode & sandbox::modeCharDevice)
    s[0] = 'c';
  else if (mode & sandbox::modeDevice)
    s[0] = 'b';
  else if (mode & sandbox::modeNamedPipe)
    s[0] = 'p';
  else if (mode & sandbox::modeSocket)
    s[0] = 's';
  static constexpr char letters[] = "rwxrwxrwx";
  // Bit 8 - i is the permission for place i + 1: i = 0 tests 0400 (owner read) and i = 8 tests
  // 0001 (others execute), so 0755 gives rwxr-xr-x.
  for (int i = 0; i < 9; ++i)
    if (mode & (1u << (8 - i))) s[static_cast<std::size_t>(i) + 1] = letters[i];
  // A special bit shows in the execute place: lower case when execute is set too.
  const auto special = [&](std::size_t at, std::uint32_t bit, char letter) {
    // Example: a set-user-ID file with owner execute shows "s" at place 3 and "S" without it; a
    // sticky folder that everyone may read, write and search shows drwxrwxrwt.
    if (mode & bit) s[at] = s[at] == 'x' ? letter : static_cast<char>(letter - 'a' + 'A');
  };
  special(3, sandbox::modeSetuid, 's');
  special(6, sandbox::modeSetgid, 's');
  special(9, sandbox::modeSticky, 't');
  return s;
}

std::string_view kindName(std::uint32_t mode) {
  if (mode & sandbox::modeDir) return "directory";
  if (mode & sandbox::modeSymlink) return "symbolic link";
  if (mode & sandbox::modeCharDevice) return "character device";
  if (mode & sandbox::modeDevice) return "device";
  if (mode & sandbox::modeNamedPipe) return "named pipe";
  if (mode & sandbox::modeSocket) return "socket";
  return "file";
}

std::string_view errnoName(int code) {
  // A linear search over the table; a code not in it gives an empty name, which errorLine takes as
  // unknown.
  for (const auto& e : errnoNames)
    if (e.code == code) return e.name;
  return {};
}

std::string errorLine(const sandbox::v1::Error& error) {
  const auto name = errnoName(error.code());
  // Example: a known code reads "error N EACCES: message", an unknown one "error N: message".
  if (name.empty()) return fmt::format("error {}: {}", error.code(), error.message());
  return fmt::format("error {} {}: {}", error.code(), name, error.message());
}

std::string printableName(std::string_view name) {
  auto quoted = process::quote(name);
  // Quoting changed more than the quotes: the name holds something unprintable.
  if (quoted.size() != name.size() + 2) return quoted;
  return std::string(name);
}

std::vector<std::string> listingLines(const sandbox::v1::ReadDirResponse& listing) {
  // Sizes are right-aligned to the widest one: sizes 7 and 1234 give a width of 4, so 7 prints as
  // "   7".
  std::size_t width = 0;
  for (const auto& e : listing.entries()) width = std::max(width, std::to_string(e.info().size()).size());
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(listing.entries_size()));
  for (const auto& e : listing.entries()) {
    const auto& info = e.info();
    lines.push_back(fmt::format("{} {:>{}} {} {}", modeString(info.mode()), info.size(), width,
                                localTime(info.mtime_unix(), false), printableName(e.name())));
  }
  return lines;
}

std::vector<std::string> statLines(std::string_view path, const sandbox::v1::FileInfo& info) {
  // Five labelled lines; the mode appears both as its word and as the raw 32-bit value in hex.
  return {
      fmt::format("path   {}", printableName(path)),
      fmt::format("kind   {}", kindName(info.mode())),
      fmt::format("mode   {} (0x{:08x})", modeString(info.mode()), info.mode()),
      fmt::format("size   {}", info.size()),
      fmt::format("mtime  {} ({})", localTime(info.mtime_unix(), true), info.mtime_unix()),
  };
}

// Reads one word starting at pos and leaves pos just past it, so the next call continues there.
// Returns false only when nothing but blanks remains. A quoting error still returns true, with
// error set and word incomplete, which is why splitWords checks error first.
bool takeWord(std::string_view line, std::size_t& pos, std::string& word, std::string& error) {
  word.clear();
  error.clear();
  // find_first_not_of gives npos when only blanks remain; min turns that into the line's end.
  pos = std::min(line.find_first_not_of(" \t", pos), line.size());
  if (pos == line.size()) return false;
  // i aliases pos, so stepping through the word advances the caller's position.
  auto& i = pos;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') break;
    if (c == '\\') {
      if (++i == line.size()) {
        error = "backslash at the end of the line";
        return true;
      }
      word += line[i];
    } else if (c == '\'') {
      const auto end = line.find('\'', i + 1);
      if (end == std::string_view::npos) {
        error = "unterminated quote";
        return true;
      }
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == line.size()) {
          error = "unterminated quote";
          return true;
        }
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
        word += line[i];
      }
    } else {
      word += c;
    }
  }
  return true;
}

// An empty or blank line gives no words and no error; a quoting error discards the words taken so
// far.
splitResult splitWords(std::string_view line) {
  splitResult r;
  std::string word;
  for (std::size_t pos = 0; takeWord(line, pos, word, r.error);) {
    if (!r.error.empty()) return {{}, std::move(r.error)};
    r.words.push_back(word);
  }
  return r;
}

std::optional<std::int64_t> parseInt64(std::string_view text) { return process::parseDecimal<std::int64_t>(text); }

std::optional<std::uint32_t> parseMode(std::string_view octal) {
  std::uint32_t value = 0;
  const auto* end = octal.data() + octal.size();
  const auto [ptr, ec] = std::from_chars(octal.data(), end, value, 8);
  // Rejects empty text, a sign, anything after the digits (as in "75x") and any value above 07777.
  if (octal.empty() || octal[0] == '-' || ec != std::errc() || ptr != end || value > 07777) return std::nullopt;
  // Permission bits are kept as the modePerm mask selects, and the three octal special bits become
  // the sidecar's own flags: "4755" gives the 0755 permissions plus modeSetuid.
  std::uint32_t word = value & sandbox::modePerm;
  if (value & 04000) word |= sandbox::modeSetuid;
  if (value & 02000) word |= sandbox::modeSetgid;
  if (value & 01000) word |= sandbox::modeSticky;
  return word;
}

}  // namespace devbridge
