#include "sandbox/requests.h"

#include "sandbox/error.h"
#include "sandbox/handlers.h"

namespace sandbox {

v1::Response handleRequest(const sharedFolder& root, const v1::Request& request, const growFunc& grow) {
  using R = v1::Request;
  const auto& id = request.id();
  switch (request.payload_case()) {
    case R::kPing: {
      v1::Response reply;
      reply.set_id(id);
      reply.mutable_ping()->set_message("pong");
      return reply;
    }
    case R::kStat:
      return handleStat(root, id, request.stat());
    case R::kReadDir:
      return handleReadDir(root, id, request.read_dir(), grow);
    case R::kReadFile:
      return handleReadFile(root, id, request.read_file(), grow);
    case R::kWriteFile:
      return handleWriteFile(root, id, request.write_file());
    case R::kCreateFile:
      return handleCreateFile(root, id, request.create_file());
    case R::kMkDir:
      return handleMkDir(root, id, request.mk_dir());
    case R::kRemove:
      return handleRemove(root, id, request.remove());
    case R::kRename:
      return handleRename(root, id, request.rename());
    case R::kTruncate:
      return handleTruncate(root, id, request.truncate());
    case R::kMount:
    case R::PAYLOAD_NOT_SET:
      break;
  }
  return errorResponse(id, errInvalidPath);
}

bool answersAtOnce(const v1::Request& request) {
  using R = v1::Request;
  switch (request.payload_case()) {
    case R::kPing:
    case R::kMount:
    case R::PAYLOAD_NOT_SET:
      return true;
    default:
      return false;
  }
}

}  // namespace sandbox
