// The entry point of every file request from the bridge: one request in,
// its reply out, by the request's payload (ping is answered "pong"; a mount
// or an empty request is refused as an invalid path).
//
// answersAtOnce tells the requests answered without touching the file
// system (ping, and the refusal of a mount or an empty request): the
// connection serves those where they arrive instead of handing them to a
// worker. grow counts the memory of a read's or a listing's reply (see
// growFunc).
//
// Thread safety: stateless, like the handlers it calls.
#pragma once

#include <string>

#include "sandbox/folder.h"
#include "sandbox/handlers.h"
#include "sandbox/v1/sandbox.pb.h"

namespace sandbox {

sandbox::v1::Response handleRequest(const sharedFolder& root, const sandbox::v1::Request& request,
                                    const growFunc& grow = {});

bool answersAtOnce(const sandbox::v1::Request& request);

}  // namespace sandbox
