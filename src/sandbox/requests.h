// The entry point of every file request from the bridge: one request in,
// its reply out, by the request's payload (ping is answered "pong"; a mount
// or an empty request is refused as an invalid path).
//
// answersAtOnce tells the requests that only look at an entry's status and
// so cannot wait on the file system's contents: no file is opened, no data
// or listing is read. The connection serves those where they arrive instead
// of handing them to a worker.
//
// Thread safety: stateless, like the handlers it calls.
#pragma once

#include <string>

#include "sandbox/folder.h"
#include "sandbox/v1/sandbox.pb.h"

namespace sandbox {

sandbox::v1::Response handleRequest(const sharedFolder& root, const sandbox::v1::Request& request);

bool answersAtOnce(const sandbox::v1::Request& request);

}  // namespace sandbox
