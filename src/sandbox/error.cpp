/*
 * Builds the service's failures and turns them into wire replies. The two condition objects live
 * here, and errInvalidPath and errInvalidArgument point at them, so is() matches by address, not
 * text. onPath and onPaths fill the one- and two-path forms, and message() formats whichever form
 * is set. toSandboxError sends the errno itself for a one-path failure and a category code for
 * anything else.
 */
#include "sandbox/error.h"

#include <cerrno>
#include <utility>

#include "process/error.h"

namespace sandbox {

namespace {

const condition invalidPath{invalidPathText};
const condition invalidArgument{invalidArgumentText};

// The first matching row of the mapping table, in its order.
int categoryCode(const fileError& err) {
  // A condition carries errnum 0 and so matches no case below; errInvalidPath gets 22 here and
  // errInvalidArgument at the end, and without these checks both would fall through to 5.
  if (err.is(errInvalidPath)) return codeInvalid;
  switch (err.errnum()) {
    case ENOENT:
      return codeNotExist;
    case EACCES:
    case EPERM:
      return codePermission;
    case EEXIST:
    case ENOTEMPTY:
      return codeExist;
    default:
      break;
  }
  if (err.is(errInvalidArgument)) return codeInvalid;
  return codeIO;
}

}  // namespace

const fileError errInvalidPath{invalidPath};
const fileError errInvalidArgument{invalidArgument};

fileError fileError::onPath(std::string_view op, std::string path, int errnum) {
  fileError e;
  e.form_ = form::onePath;
  e.op_ = op;
  e.path_ = std::move(path);
  e.errnum_ = errnum;
  return e;
}

fileError fileError::onPaths(std::string_view op, std::string from, std::string to, int errnum) {
  fileError e;
  e.form_ = form::twoPaths;
  e.op_ = op;
  e.path_ = std::move(from);
  e.path2_ = std::move(to);
  e.errnum_ = errnum;
  return e;
}

bool fileError::is(const fileError& sentinel) const {
  // Only a condition form matches, and only by object address: a default error, or one built from
  // another condition with the same text, is not the sentinel.
  return form_ == form::condition && condition_ == sentinel.condition_;
}

std::string fileError::message() const {
  switch (form_) {
    case form::none:
      return {};
    case form::condition:
      return std::string(condition_->text);
    case form::onePath:
      return std::string(op_) + ' ' + path_ + ": " + process::errnoText(errnum_);
    case form::twoPaths:
      return std::string(op_) + ' ' + path_ + ' ' + path2_ + ": " + process::errnoText(errnum_);
  }
  return {};
}

sandbox::v1::Error toSandboxError(const fileError& err) {
  sandbox::v1::Error out;
  if (!err) return out;
  // A failure on one path reports the host's own number (20, 21, 66 on
  // macOS...); a rename keeps the category so the bridge sees 2, 13, 17 or 5.
  out.set_code(err.onOnePath() ? err.errnum() : categoryCode(err));
  out.set_message(err.message());
  return out;
}

sandbox::v1::Response errorResponse(const std::string& id, const fileError& err) {
  sandbox::v1::Response resp;
  resp.set_id(id);
  *resp.mutable_error() = toSandboxError(err);
  return resp;
}

sandbox::v1::Response unservedResponse(const std::string& id, std::string_view why) {
  sandbox::v1::Response resp;
  resp.set_id(id);
  resp.mutable_error()->set_code(codeIO);
  resp.mutable_error()->set_message(std::string(why));
  return resp;
}

}  // namespace sandbox
