// The nine file operations on the shared folder.
//
// Each handler confines its path (or paths) with resolveEntry or openEntry,
// performs one or two system operations on the descriptor that gives (the
// *at calls on the directory and name, or the opened file), and answers
// with a Response that carries id and either its own payload or an error
// payload made by errorResponse. A refused path, or a bad offset or size,
// is answered with errInvalidPath; nothing outside the folder is touched.
// Handlers never fail as calls, keep no state, log only the note about
// names that are not UTF-8, and close every descriptor they open on every
// way out; an absent request message reads as the default instance, whose
// empty path names the shared folder itself.
//
// Thread safety: stateless; any number may run at the same time, also on one
// file, which then sees whatever order the system gives the operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sandbox/folder.h"
#include "sandbox/v1/sandbox.pb.h"

namespace sandbox {

// The largest size a read may ask for; a read of exactly this size is served.
inline constexpr std::int64_t maxReadSize = 67108864;

// Counts more bytes of the reply being built before they are taken, and may
// wait while the sidecar's replies hold too much. Reads and listings call
// it as they learn how much they take; empty: nothing is counted.
using growFunc = std::function<void(std::size_t bytes)>;

// The status of the entry itself, not of a link's target.
sandbox::v1::Response handleStat(const sharedFolder& root, const std::string& id, const sandbox::v1::StatRequest& req);

// Every entry but "." and "..", sorted by name in byte order, each with its
// own status; an entry that cannot be stat'ed fails the whole listing. A
// name that is not UTF-8 cannot travel in a reply: it is left out.
sandbox::v1::Response handleReadDir(const sharedFolder& root, const std::string& id,
                                    const sandbox::v1::ReadDirRequest& req, const growFunc& grow = {});

// Up to size bytes (at most maxReadSize) from offset; fewer at the end of the
// file. A size of 0 answers at once without opening the file. Reads, writes
// and truncations serve regular files only: anything else is opened without
// waiting and refused.
sandbox::v1::Response handleReadFile(const sharedFolder& root, const std::string& id,
                                     const sandbox::v1::ReadFileRequest& req, const growFunc& grow = {});

// All of data at offset into an existing file, never creating it.
sandbox::v1::Response handleWriteFile(const sharedFolder& root, const std::string& id,
                                      const sandbox::v1::WriteFileRequest& req);

// A new empty file, failing if any entry of that name exists.
sandbox::v1::Response handleCreateFile(const sharedFolder& root, const std::string& id,
                                       const sandbox::v1::CreateFileRequest& req);

// One directory; parents are not made.
sandbox::v1::Response handleMkDir(const sharedFolder& root, const std::string& id,
                                  const sandbox::v1::MkDirRequest& req);

// One entry, not recursively; a directory only when is_dir says so. A link
// is removed itself, never its target. The shared folder itself is refused.
sandbox::v1::Response handleRemove(const sharedFolder& root, const std::string& id,
                                   const sandbox::v1::RemoveRequest& req);

// One rename; an existing directory is never replaced, an existing file is.
// The shared folder itself is refused on either side.
sandbox::v1::Response handleRename(const sharedFolder& root, const std::string& id,
                                   const sandbox::v1::RenameRequest& req);

// Sets the length of the file (following links), cutting or zero-extending.
sandbox::v1::Response handleTruncate(const sharedFolder& root, const std::string& id,
                                     const sandbox::v1::TruncateRequest& req);

}  // namespace sandbox
