#include "sandbox/file_info.h"

namespace sandbox {

namespace {

std::uint32_t kindBits(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return modeDir;
    case S_IFLNK:
      return modeSymlink;
    case S_IFBLK:
      return modeDevice;
    case S_IFCHR:
      return modeDevice | modeCharDevice;
    case S_IFIFO:
      return modeNamedPipe;
    case S_IFSOCK:
      return modeSocket;
#ifdef S_IFWHT
    // A whiteout entry of a union mount (macOS) counts as a device.
    case S_IFWHT:
      return modeDevice;
#endif
    default:
      return 0;
  }
}

}  // namespace

std::uint32_t toModeWord(const struct stat& st) {
  std::uint32_t word = kindBits(st.st_mode) | (st.st_mode & modePerm);
  if (st.st_mode & S_ISUID) word |= modeSetuid;
  if (st.st_mode & S_ISGID) word |= modeSetgid;
  if (st.st_mode & S_ISVTX) word |= modeSticky;
  return word;
}

sandbox::v1::FileInfo toFileInfo(const struct stat& st) {
  sandbox::v1::FileInfo info;
  const std::uint32_t mode = toModeWord(st);
  info.set_size(static_cast<std::uint64_t>(st.st_size));
  info.set_mode(mode);
  // Whole seconds: the nanoseconds are kept apart and never negative, so
  // this is the floor also before 1970.
  info.set_mtime_unix(static_cast<std::int64_t>(st.st_mtime));
  info.set_is_dir((mode & modeDir) != 0);
  return info;
}

mode_t toCreateMode(std::uint32_t modeWord) {
  mode_t mode = static_cast<mode_t>(modeWord & modePerm);
  if (modeWord & modeSetuid) mode |= S_ISUID;
  if (modeWord & modeSetgid) mode |= S_ISGID;
  if (modeWord & modeSticky) mode |= S_ISVTX;
  return mode;
}

}  // namespace sandbox
