#include "textproc/guard.h"

namespace textproc {

namespace {

// The characters that make the shell read a path other than as one plain word.
bool needsShellQuoting(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '`':
    case ';': case '&': case '|': case '<': case '>': case '(': case ')':
    case '[': case ']': case '{': case '}': case '$': case '\\': case '"':
    case '\'': case '*': case '?': case '#': case '!':
      return true;
    default:
      return false;
  }
}

}  // namespace

// All the special characters are ASCII, and no byte of a multi-byte UTF-8
// character is ASCII, so a byte-wise look is the same as a character-wise one.
std::string shellEscapePath(std::string_view path) {
  bool quote = false;
  for (const char c : path) quote = quote || needsShellQuoting(c);
  if (!quote) return std::string(path);
  std::string out;
  out.reserve(path.size() + 2);
  out.push_back('\'');
  for (const char c : path) {
    // A single quote cannot appear inside single quotes: close them, write
    // it inside double quotes and open them again.
    if (c == '\'')
      out.append("'\"'\"'");
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string shellEscape(std::string_view path) { return shellEscapePath(path); }

}  // namespace textproc
