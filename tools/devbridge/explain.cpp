/*
 * Turns a sidecar refusal into a reason the console can print, for messages that cover several
 * causes. explainError works from the request that was sent. For the "invalid path" message it
 * first checks the request's numbers (numberProblem), then its paths by their text
 * (lexicalProblem, through pathProblem). When neither explains the refusal, it puts it down to a
 * symbolic link leading out. Other codes are matched against the request's kind, and
 * explainedErrorLine appends the reason to errorLine's text.
 */
#include "explain.h"

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "format.h"
#include "sandbox/error.h"
#include "sandbox/handlers.h"
#include "sandbox/resolve.h"

namespace devbridge {
namespace {

using sandbox::v1::Request;

// Why path, by the sidecar's own rule, is refused by its text alone; empty
// when the text is fine.
std::string lexicalProblem(const std::string& path) {
  // The empty path and "/" name the shared folder itself and are never refused here.
  if (path.empty() || path == "/") return {};
  const auto clean = sandbox::cleanRequestPath(path);
  // Only a cleaned path that leavesFolder rejects has a problem. The two messages below tell a
  // real ".." step (clean is ".." or starts with "../") from any other rejected path, which is
  // worded as one beginning with two dots.
  if (!sandbox::leavesFolder(clean)) return {};
  const auto name = printableName(path);
  if (clean == ".." || clean.starts_with("../")) return fmt::format("{} leaves the shared folder", name);
  return fmt::format("{}: a path that begins with two dots is refused, even as a name inside the folder", name);
}

// The refusal of a request whose numbers are fine: its path, or a link on it.
std::string pathProblem(const Request& request) {
  // Gathers the one or two paths the request carries. A request kind without a path returns empty,
  // leaving the refusal unexplained.
  std::vector<std::string> paths;
  switch (request.payload_case()) {
    case Request::kStat:
      paths = {request.stat().path()};
      break;
    case Request::kReadDir:
      paths = {request.read_dir().path()};
      break;
    case Request::kReadFile:
      paths = {request.read_file().path()};
      break;
    case Request::kWriteFile:
      paths = {request.write_file().path()};
      break;
    case Request::kCreateFile:
      paths = {request.create_file().path()};
      break;
    case Request::kMkDir:
      paths = {request.mk_dir().path()};
      break;
    case Request::kRemove:
      paths = {request.remove().path()};
      break;
    case Request::kRename:
      paths = {request.rename().from_path(), request.rename().to_path()};
      break;
    case Request::kTruncate:
      paths = {request.truncate().path()};
      break;
    default:
      return {};
  }
  // A path refused by its text alone is named first. Only when every path passes that test is the
  // refusal put down to a link, which the text cannot show; for a rename both paths are named,
  // since either could hold the link.
  for (const auto& p : paths)
    if (auto problem = lexicalProblem(p); !problem.empty()) return problem;
  const auto where = paths.size() == 1 ? printableName(paths[0])
                                       : fmt::format("{} or {}", printableName(paths[0]), printableName(paths[1]));
  std::string text = fmt::format("a symbolic link on {} leads out of the shared folder", where);
  // Every path through such a link is refused, the link's own among them.
  if (request.has_remove()) text += "; the sidecar refuses such a link even to remove it";
  return text;
}

// Mirrors the sidecar's limits on numbers, so a bad offset or size is reported before any path is
// suspected; empty means the numbers are fine.
std::string numberProblem(const Request& request) {
  if (request.has_read_file()) {
    const auto& r = request.read_file();
    if (r.offset() < 0) return fmt::format("the offset {} is negative", r.offset());
    if (r.size() < 0) return fmt::format("the size {} is negative", r.size());
    if (r.size() > sandbox::maxReadSize)
      return fmt::format("a read asks for at most 64 MiB, {} bytes", sandbox::maxReadSize);
    // The size is known to be non-negative here, so max minus size cannot overflow, and the test
    // catches offset + size passing the largest int64 without computing the sum.
    if (r.offset() > std::numeric_limits<std::int64_t>::max() - r.size())
      return "the offset and the size together pass the largest file position";
  }
  if (request.has_write_file() && request.write_file().offset() < 0)
    return fmt::format("the offset {} is negative", request.write_file().offset());
  if (request.has_truncate() && request.truncate().size() < 0)
    return fmt::format("the size {} is negative", request.truncate().size());
  return {};
}

}  // namespace

std::string explainError(const Request& request, const sandbox::v1::Error& error) {
  const auto code = error.code();
  // Numbers are checked before paths, so a request with both a bad offset and a bad path gets the
  // number's reason.
  if (code == sandbox::codeInvalid && error.message() == sandbox::invalidPathText) {
    if (auto problem = numberProblem(request); !problem.empty()) return problem;
    return pathProblem(request);
  }
  if (request.has_remove()) {
    const auto name = printableName(request.remove().path());
    if (code == sandbox::codeInvalid && error.message() == sandbox::invalidArgumentText)
      return fmt::format("{} is a folder: rm -r removes it once it is empty", name);
    if (code == ENOTEMPTY) return fmt::format("{} is a folder that is not empty: rm removes one entry at a time", name);
  }
  // A rename reports the category of its failure, not the host's errno.
  if (request.has_rename() && code == sandbox::codeExist)
    return fmt::format("{} is a folder: mv never replaces a folder, not even an empty one",
                       printableName(request.rename().to_path()));
  if (request.has_write_file() && code == ENOENT)
    return "put writes only into a file that exists: make it with touch first";
  if (request.has_read_file() && code == EISDIR) return "that is a folder: ls lists it";
  if (request.has_read_dir() && code == ENOTDIR) return "that is not a folder: stat or cat shows it";
  if (request.has_create_file() && code == EEXIST) return "touch only creates: something of that name exists";
  return {};
}

// Example: for a read of a folder, "error N NAME: message" becomes "error N NAME: message (that is
// a folder: ls lists it)"; with no reason the line is left as errorLine made it.
std::string explainedErrorLine(const Request& request, const sandbox::v1::Error& error) {
  const auto why = explainError(request, error);
  const auto line = errorLine(error);
  return why.empty() ? line : fmt::format("{} ({})", line, why);
}

}  // namespace devbridge
