/*
 * Checks, row by row, how toSandboxError turns a fileError into a sandbox error code and message,
 * and that errorResponse wraps one under a request id. Named conditions match by identity rather
 * than by text. A failure on one path keeps the host errno. A failure on two paths falls into 2,
 * 13, 17 or 5.
 */
#include "sandbox/error.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/error.h"

namespace sandbox {
namespace {

// One case: name labels the row in failure output, err is the input, and code and message are what
// the converted error must carry.
struct row {
  const char* name;
  fileError err;
  int code;
  std::string message;
};

// SCOPED_TRACE tags every failure inside the loop with its row's name, so one bad row can be found
// in the table.
void check(const std::vector<row>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = toSandboxError(r.err);
    EXPECT_EQ(got.code(), r.code);
    EXPECT_EQ(got.message(), r.message);
  }
}

TEST(ToSandboxError, Conditions) {
  // A separate condition built with the same text as errInvalidPath; the row below expects it to
  // get the fallback code 5, not 22.
  const condition lookalike{"invalid path"};
  // A copy must still compare as the same condition, both in conversion and in is().
  const fileError copy = errInvalidPath;
  check({
      {"no error", fileError(), 0, ""},
      {"invalid path", errInvalidPath, 22, "invalid path"},
      {"a copy is still the same condition", copy, 22, "invalid path"},
      {"invalid argument", errInvalidArgument, 22, "invalid argument"},
      // Identity, not text: an error that only reads the same falls through.
      {"same text, other condition", fileError(lookalike), 5, "invalid path"},
  });
  EXPECT_TRUE(copy.is(errInvalidPath));
  EXPECT_FALSE(errInvalidArgument.is(errInvalidPath));
  EXPECT_FALSE(fileError().is(errInvalidPath));
}

// A failure on one path carries the host's errno, whatever its category.
TEST(ToSandboxError, OnePathKeepsTheHostNumber) {
  // Each row's code equals the errno it was built from, including EPERM, ENOTEMPTY and ENOSPC,
  // which carry no fixed number here.
  check({
      {"missing", fileError::onPath("lstat", "/s/x", ENOENT), 2, "lstat /s/x: no such file or directory"},
      {"permission", fileError::onPath("open", "/s/x", EACCES), 13, "open /s/x: permission denied"},
      {"not permitted", fileError::onPath("open", "/s/x", EPERM), EPERM, "open /s/x: operation not permitted"},
      {"exists", fileError::onPath("mkdir", "/s/d", EEXIST), 17, "mkdir /s/d: file exists"},
      {"not empty", fileError::onPath("remove", "/s/d", ENOTEMPTY), ENOTEMPTY, "remove /s/d: directory not empty"},
      {"not a directory", fileError::onPath("lstat", "/s/f/x", ENOTDIR), 20, "lstat /s/f/x: not a directory"},
      {"is a directory", fileError::onPath("read", "/s/d", EISDIR), 21, "read /s/d: is a directory"},
      {"invalid argument", fileError::onPath("open", "/s/x", EINVAL), 22, "open /s/x: invalid argument"},
      {"disk full", fileError::onPath("write", "/s/x", ENOSPC), ENOSPC, "write /s/x: no space left on device"},
  });
}

// A rename keeps the code of its cause's category: 2, 13, 17 or else 5.
TEST(ToSandboxError, TwoPathsKeepTheCategory) {
  // EPERM joins EACCES at 13 and ENOTEMPTY joins EEXIST at 17; ENOTDIR, EINVAL and EXDEV fall
  // through to 5 even though one path would keep them.
  check({
      {"missing", fileError::onPaths("rename", "/s/a", "/s/b", ENOENT), 2,
       "rename /s/a /s/b: no such file or directory"},
      {"permission", fileError::onPaths("rename", "/s/a", "/s/b", EACCES), 13, "rename /s/a /s/b: permission denied"},
      {"not permitted", fileError::onPaths("rename", "/s/a", "/s/b", EPERM), 13,
       "rename /s/a /s/b: operation not permitted"},
      {"exists", fileError::onPaths("rename", "/s/a", "/s/d", EEXIST), 17, "rename /s/a /s/d: file exists"},
      {"not empty", fileError::onPaths("rename", "/s/a", "/s/d", ENOTEMPTY), 17,
       "rename /s/a /s/d: directory not empty"},
      {"not a directory", fileError::onPaths("rename", "/s/d", "/s/f", ENOTDIR), 5,
       "rename /s/d /s/f: not a directory"},
      {"invalid argument", fileError::onPaths("rename", "/s/d", "/s/d/x", EINVAL), 5,
       "rename /s/d /s/d/x: invalid argument"},
      {"other device", fileError::onPaths("rename", "/s/a", "/t/b", EXDEV), 5,
       "rename /s/a /t/b: " + process::errnoText(EXDEV)},
  });
}

// The response's payload case must be the error alone, with the id passed through unchanged.
TEST(ErrorResponse, CarriesTheIdAndOnlyTheError) {
  const auto resp = errorResponse("abc", errInvalidPath);
  EXPECT_EQ(resp.id(), "abc");
  ASSERT_EQ(resp.payload_case(), sandbox::v1::Response::kError);
  EXPECT_EQ(resp.error().code(), 22);
  EXPECT_EQ(resp.error().message(), "invalid path");

  // An empty id stays empty, and the error converts as it would under any id.
  const auto empty = errorResponse("", fileError::onPath("lstat", "/s/x", ENOENT));
  EXPECT_EQ(empty.id(), "");
  EXPECT_EQ(empty.error().code(), 2);
}

}  // namespace
}  // namespace sandbox
