// Positioned reads and writes on owned file descriptors.
//
// readAt and writeAt never move a shared file position, so requests on one
// file at the same time do not disturb each other. Both loop over partial
// transfers and retry calls that a signal interrupted.
//
// Thread safety: readAt and writeAt may run at the same time on one
// descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "process/fd.h"

namespace sandbox {

using process::ownedFd;

// Reads up to want bytes starting at offset straight into out, replacing
// what it held, and stops early only at the end of the file. out starts at
// sizeHint bytes (what the file can still give by its status) and grows in
// place when the file turns out longer, so a large request for a small file
// stays small and no byte is copied twice; grow, when given, is told of
// every byte of buffer before it is taken. Returns 0, or the errno of a
// failed read (out then holds garbage).
// offset + want must not exceed the largest off_t.
int readAt(int fd, std::int64_t offset, std::size_t want, std::size_t sizeHint, std::string& out,
           const std::function<void(std::size_t)>& grow = {});

// Writes all of data at offset. Returns 0, or the errno of a failed write.
int writeAt(int fd, std::int64_t offset, std::string_view data);

}  // namespace sandbox
