// Failures of the file service and their mapping onto the wire's Error
// message: the one home of the service's error codes and texts, for the
// sidecar and for the development bridge that explains them.
//
// A fileError has one of three forms, which the mapping tells apart:
//   - a failure on one path: the failing operation ("open", "lstat", ...),
//     the local path it was given and the errno; it reads
//     "<operation> <path>: <description>" and its code is the host's errno;
//   - a failure on two paths (rename): "rename <from> <to>: <description>";
//     its code comes from the category of the errno (2, 13, 17, else 5),
//     never from the number itself;
//   - a bare condition: errInvalidPath or errInvalidArgument. Each condition
//     is one object for the life of the process and an error refers to it by
//     address, so a copy of errInvalidPath is errInvalidPath while an error
//     that merely reads "invalid path" is not.
// The description is the host's text for the errno with a lower-case first
// letter ("no such file or directory"). A default-constructed fileError is
// no error.
//
// Thread safety: value types and pure functions; errInvalidPath and
// errInvalidArgument are immutable and may be read from any thread.
#pragma once

#include <string>
#include <string_view>

#include "sandbox/v1/sandbox.pb.h"

namespace sandbox {

// The fixed codes are POSIX numbers written out, so that the bridge sees the
// same values whatever the host calls them. A failure on one path carries
// the host's own errno instead (see toSandboxError).
inline constexpr int codeNotExist = 2;
inline constexpr int codeIO = 5;
inline constexpr int codePermission = 13;
inline constexpr int codeExist = 17;
inline constexpr int codeInvalid = 22;

// The texts of the two conditions below.
inline constexpr std::string_view invalidPathText = "invalid path";
inline constexpr std::string_view invalidArgumentText = "invalid argument";

// A failure without a path. Only the objects below exist; see fileError.
struct condition {
  std::string_view text;
};

class fileError {
 public:
  fileError() = default;
  explicit fileError(const condition& c) : form_(form::condition), condition_(&c) {}

  // op must outlive the error: operation names are string literals.
  static fileError onPath(std::string_view op, std::string path, int errnum);
  static fileError onPaths(std::string_view op, std::string from, std::string to, int errnum);

  explicit operator bool() const { return form_ != form::none; }
  // True when this error is the very condition that sentinel names.
  bool is(const fileError& sentinel) const;
  bool onOnePath() const { return form_ == form::onePath; }
  bool onTwoPaths() const { return form_ == form::twoPaths; }
  // The errno of a failure on one or two paths; 0 for a condition.
  int errnum() const { return errnum_; }
  std::string message() const;

 private:
  enum class form : unsigned char { none, condition, onePath, twoPaths };
  form form_ = form::none;
  const condition* condition_ = nullptr;
  std::string_view op_;
  std::string path_;
  std::string path2_;
  int errnum_ = 0;
};

// A path that leaves the shared folder, a bad offset or size, or a request
// that is not served: code 22, "invalid path".
extern const fileError errInvalidPath;
// Removing a directory without saying so: code 22, "invalid argument".
extern const fileError errInvalidArgument;

// The wire form of err: code 0 and an empty message when there is no error.
sandbox::v1::Error toSandboxError(const fileError& err);

// A reply for id whose only payload is toSandboxError(err).
sandbox::v1::Response errorResponse(const std::string& id, const fileError& err);

// The reply to a request the sidecar did not serve for a reason of its own
// (too many in flight, a reply it could not send): code 5 with why.
sandbox::v1::Response unservedResponse(const std::string& id, std::string_view why);

}  // namespace sandbox
