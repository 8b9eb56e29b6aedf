// One command per file-service request. Each sends one request (cat of a
// whole file sends one per chunk) and prints the reply: for a person in the
// forms of format.h, or as it came with --json.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "commands.h"
#include "explain.h"
#include "format.h"
#include "process/error.h"

namespace devbridge {
namespace {

using sandbox::v1::Request;
using sandbox::v1::Response;

// cat without a size reads the file in pieces of this many bytes, well
// under the largest read the sidecar serves.
constexpr std::int64_t catChunk = 1 << 20;

// Prints the reply as JSON or, when it is an error or not the kind asked
// for, as a problem; true when it is the kind asked for.
bool accepted(session& s, const Request& request, const Response& reply, Response::PayloadCase expected) {
  // In JSON mode every reply is printed raw, errors included, and nothing else is added. Otherwise
  // an error gets a note with its explained reason, and any other wrong kind gets its debug text.
  // The caller prints an accepted reply in its own form.
  if (s.out.json()) s.out.message(reply);
  if (reply.payload_case() == expected) return true;
  if (s.out.json()) return false;
  if (reply.has_error())
    s.out.note(explainedErrorLine(request, reply.error()));
  else
    s.out.note("unexpected reply: " + reply.ShortDebugString());
  return false;
}

// Sends request and prints an empty reply of the kind asked for as "ok".
outcome simple(session& s, const Request& request, Response::PayloadCase expected) {
  // A missing reply from s.call fails without printing anything here. "ok" is printed only outside
  // JSON mode, since in JSON mode accepted has already printed the raw reply.
  const auto reply = s.call(request);
  if (!reply || !accepted(s, request, *reply, expected)) return outcome::failed;
  if (!s.out.json()) s.out.line("ok");
  return outcome::ok;
}

outcome ping(session& s, std::string_view rest) {
  // ping takes no words and prints the message the sidecar sends back.
  if (!words(s, rest, 0, 0)) return outcome::usage;
  Request request;
  request.mutable_ping()->set_message("ping");
  const auto reply = s.call(request);
  if (!reply || !accepted(s, request, *reply, Response::kPing)) return outcome::failed;
  if (!s.out.json()) s.out.line(reply->ping().message());
  return outcome::ok;
}

outcome stat(session& s, std::string_view rest) {
  // Zero or one word; with none the empty path is sent, which asks for the shared folder itself.
  const auto w = words(s, rest, 0, 1);
  if (!w) return outcome::usage;
  const std::string path = w->empty() ? "" : (*w)[0];
  Request request;
  request.mutable_stat()->set_path(path);
  const auto reply = s.call(request);
  if (!reply || !accepted(s, request, *reply, Response::kStat)) return outcome::failed;
  if (!s.out.json())
    for (const auto& line : statLines(path, reply->stat().info())) s.out.line(line);
  return outcome::ok;
}

// Same word rule as stat: with no PATH the empty path lists the shared folder.
outcome ls(session& s, std::string_view rest) {
  const auto w = words(s, rest, 0, 1);
  if (!w) return outcome::usage;
  Request request;
  request.mutable_read_dir()->set_path(w->empty() ? "" : (*w)[0]);
  const auto reply = s.call(request);
  if (!reply || !accepted(s, request, *reply, Response::kReadDir)) return outcome::failed;
  if (!s.out.json())
    for (const auto& line : listingLines(reply->read_dir())) s.out.line(line);
  return outcome::ok;
}

// One read; the bytes go to the output unless printing JSON.
std::optional<std::string> readAt(session& s, const std::string& path, std::int64_t offset, std::int64_t size) {
  // The data is returned even in JSON mode, where it is not printed, so cat can still tell a short
  // read. It is moved out of the reply, which is not used afterwards.
  Request request;
  auto* read = request.mutable_read_file();
  read->set_path(path);
  read->set_offset(offset);
  read->set_size(size);
  auto reply = s.call(request);
  if (!reply || !accepted(s, request, *reply, Response::kReadFile)) return std::nullopt;
  if (!s.out.json()) s.out.data(reply->read_file().data());
  return std::move(*reply->mutable_read_file()->mutable_data());
}

outcome cat(session& s, std::string_view rest) {
  // One to three words: PATH, OFFSET, SIZE. Any value parseInt64 accepts is sent without a range
  // check, leaving a negative or oversized one for the sidecar to refuse.
  const auto w = words(s, rest, 1, 3);
  if (!w) return outcome::usage;
  std::int64_t offset = 0;
  if (w->size() > 1) {
    const auto n = parseInt64((*w)[1]);
    if (!n) return outcome::usage;
    offset = *n;
  }
  // With SIZE it is a single read of exactly that many bytes, with no chunking.
  if (w->size() > 2) {
    const auto size = parseInt64((*w)[2]);
    if (!size) return outcome::usage;
    return readAt(s, (*w)[0], offset, *size) ? outcome::ok : outcome::failed;
  }
  // To the end: the read that comes back short is the last.
  for (;;) {
    const auto data = readAt(s, (*w)[0], offset, catChunk);
    if (!data) return outcome::failed;
    if (static_cast<std::int64_t>(data->size()) < catChunk) return outcome::ok;
    offset += catChunk;
  }
}

// The whole local file, or the reason it cannot be read.
process::error readLocal(const std::string& path, std::string& data) {
  // O_CLOEXEC closes the descriptor in any program this process later executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return process::error::fromErrno(errno).wrap(path);
  char buf[65536];
  process::error err;
  // Reads 64 KiB at a time until read returns 0. An interrupted read is retried; any other failure
  // records the error with the path, stops, and leaves what was read so far in data. The
  // descriptor is closed on every way out of the loop, and an empty error means success.
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = process::error::fromErrno(errno).wrap(path);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

outcome put(session& s, std::string_view rest) {
  const auto w = words(s, rest, 2, 3);
  if (!w) return outcome::usage;
  std::int64_t offset = 0;
  if (w->size() > 2) {
    const auto n = parseInt64((*w)[2]);
    if (!n) return outcome::usage;
    offset = *n;
  }
  Request request;
  auto* write = request.mutable_write_file();
  // The local file is read straight into the request's data field, so it is not copied again. If
  // it cannot be read, nothing is sent, and the note is printed even in JSON mode.
  if (const auto err = readLocal((*w)[0], *write->mutable_data())) {
    s.out.note("put: " + err.message());
    return outcome::failed;
  }
  write->set_path((*w)[1]);
  write->set_offset(offset);
  const auto reply = s.call(request);
  if (!reply || !accepted(s, request, *reply, Response::kWriteFile)) return outcome::failed;
  // The count is the one the reply reports, not the local file's size.
  if (!s.out.json()) s.out.line("wrote " + std::to_string(reply->write_file().bytes_written()) + " bytes");
  return outcome::ok;
}

// PATH [MODE] with the mode in octal, for touch and mkdir.
template <class Make>
outcome create(session& s, std::string_view rest, std::string_view defaultMode, Make make) {
  // PATH and an optional MODE. The default is parsed by the same parseMode as a typed mode, so
  // both end up as the sidecar's mode word. A mode parseMode rejects, such as "8" or "10000", is a
  // usage error; make receives a fresh request to fill and send.
  const auto w = words(s, rest, 1, 2);
  if (!w) return outcome::usage;
  const auto mode = parseMode(w->size() > 1 ? std::string_view((*w)[1]) : defaultMode);
  if (!mode) return outcome::usage;
  Request request;
  return make(request, (*w)[0], *mode);
}

outcome touch(session& s, std::string_view rest) {
  // "644" and "755" here are octal text for parseMode, not numbers.
  return create(s, rest, "644", [&](Request& request, const std::string& path, std::uint32_t mode) {
    request.mutable_create_file()->set_path(path);
    request.mutable_create_file()->set_mode(mode);
    return simple(s, request, Response::kCreateFile);
  });
}

outcome mkdir(session& s, std::string_view rest) {
  return create(s, rest, "755", [&](Request& request, const std::string& path, std::uint32_t mode) {
    request.mutable_mk_dir()->set_path(path);
    request.mutable_mk_dir()->set_mode(mode);
    return simple(s, request, Response::kMkDir);
  });
}

outcome rm(session& s, std::string_view rest) {
  // Up to two words, with "-r" allowed in either place: "rm -r dir" and "rm dir -r" both ask to
  // remove a folder. "rm a b" and "rm -r -r" leave no single path and are usage errors, and a word
  // "-r" is always taken as the flag, never as a path.
  const auto w = words(s, rest, 1, 2);
  if (!w) return outcome::usage;
  std::vector<std::string> paths;
  bool isDir = false;
  for (const auto& word : *w) {
    if (word == "-r")
      isDir = true;
    else
      paths.push_back(word);
  }
  if (paths.size() != 1) return outcome::usage;
  Request request;
  request.mutable_remove()->set_path(paths[0]);
  request.mutable_remove()->set_is_dir(isDir);
  return simple(s, request, Response::kRemove);
}

outcome mv(session& s, std::string_view rest) {
  // Exactly two words; whether TO may be replaced is left to the sidecar, and explain.cpp words
  // its refusal for a folder.
  const auto w = words(s, rest, 2, 2);
  if (!w) return outcome::usage;
  Request request;
  request.mutable_rename()->set_from_path((*w)[0]);
  request.mutable_rename()->set_to_path((*w)[1]);
  return simple(s, request, Response::kRename);
}

outcome truncate(session& s, std::string_view rest) {
  // The size is parsed but not range-checked; a negative one is left for the sidecar to refuse.
  const auto w = words(s, rest, 2, 2);
  if (!w) return outcome::usage;
  const auto size = parseInt64((*w)[1]);
  if (!size) return outcome::usage;
  Request request;
  request.mutable_truncate()->set_path((*w)[0]);
  request.mutable_truncate()->set_size(*size);
  return simple(s, request, Response::kTruncate);
}

// The help texts restate values set in code: cat's "1 MiB" pieces must stay in step with catChunk,
// and the touch and mkdir defaults with those passed to create.
constexpr command table[] = {
    {"ping", "ping", "ask the sidecar for a pong", "", ping},
    {"stat", "stat [PATH]", "show one entry: kind, mode word, size, modification time",
     "A symbolic link is shown itself, not what it points to. Without PATH: the shared folder.\n", stat},
    {"ls", "ls [PATH]", "list a folder like ls -l: kind and permissions, size, time, name",
     "Without PATH: the shared folder. A link to a folder is listed as what it leads to.\n", ls},
    {"cat", "cat PATH [OFFSET [SIZE]]", "print a file from OFFSET to its end, or SIZE bytes of it",
     "OFFSET and SIZE are bytes; one read asks for at most 64 MiB, and cat without SIZE reads the\n"
     "file in pieces of 1 MiB up to its end.\n",
     cat},
    {"put", "put LOCAL REMOTE [OFFSET]", "write the local file LOCAL into the existing file REMOTE at OFFSET",
     "LOCAL is a path on this machine. REMOTE must exist (make it with touch); it is not cut\n"
     "first, so writing less than it holds leaves the rest (truncate cuts it).\n",
     put},
    {"touch", "touch PATH [MODE]", "create an empty file; it must not exist (MODE in octal, default 644)",
     "MODE 4000, 2000 and 1000 ask for set-user-ID, set-group-ID and sticky.\n", touch},
    {"mkdir", "mkdir PATH [MODE]", "make a folder; its parent must exist (MODE in octal, default 755)", "", mkdir},
    {"rm", "rm [-r] PATH", "remove a file or a link; a folder, which must be empty, needs -r",
     "Removal is never recursive: empty a folder first. A link is removed itself, never what it\n"
     "points to.\n",
     rm},
    {"mv", "mv FROM TO", "rename FROM to TO, replacing a file at TO",
     "A folder at TO is never replaced, not even an empty one. Moving to another file system fails.\n", mv},
    {"truncate", "truncate PATH SIZE", "cut or extend a file to SIZE bytes", "Extending fills with zero bytes.\n",
     truncate},
};
}  // namespace

// The span views the static table, so it stays valid for the whole program.
std::span<const command> fileCommands() { return table; }

}  // namespace devbridge
