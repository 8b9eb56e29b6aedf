// A file system that hangs on demand, spoken straight over /dev/fuse (no
// library): its root holds the files "hang", "fine" and "sink". Looking up
// "fine" answers at once; looking up "hang" waits until release(), as a
// network or FUSE file system that stops answering would; "sink" takes
// writes (and forgets them) only once released, the slowest of slow disks.
// Everything else is answered "not implemented" or "no such file".
//
// Mounting needs /dev/fuse and the right to mount (root, or a system that
// lets a user mount FUSE); mount() says why it cannot.
//
// Thread safety: mount(), release() and the destructor from the test's
// thread; the server runs on threads of its own.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bridgekit {

class hangingFs {
 public:
  ~hangingFs() {
    release();
    stopping_ = true;
    if (server_.joinable()) server_.join();
    for (auto& t : waiters_) t.join();
    if (!mountPoint_.empty()) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    // Closing the device aborts whatever the kernel still waits for.
    if (fd_ >= 0) ::close(fd_);
  }

  // Empty when mounted at dir (an existing, empty directory); else why not.
  std::string mount(const std::string& dir) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return "cannot open /dev/fuse: " + std::string(std::strerror(errno));
    const auto options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("hangingfs", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return "cannot mount a FUSE file system: " + std::string(std::strerror(errno));
    mountPoint_ = dir;
    server_ = std::thread([this] { serve(); });
    return {};
  }

  // Lookups of "hang" seen so far (the first one starts the hang).
  int hangs() const { return hangs_; }
  // Requests to interrupt a waiting lookup so far.
  int interrupts() const { return interrupts_; }

  // Ends the hang: waiting lookups and later ones answer "no such file".
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  static constexpr std::uint64_t fineNode = 2;
  static constexpr std::uint64_t sinkNode = 3;

  // Answers unique with body once released, from a thread of its own: the
  // server goes on meanwhile.
  template <class Body>
  void answerWhenReleased(std::uint64_t unique, int error, Body body) {
    {
      std::lock_guard lock(mu_);
      if (released_) return reply(unique, error, &body, sizeof body);
    }
    waiters_.emplace_back([this, unique, error, body] {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return released_; });
      lock.unlock();
      reply(unique, error, &body, sizeof body);
    });
  }

  void serve() {
    std::vector<char> buf(1 << 20);
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted or aborted
      fuse_in_header in;
      std::memcpy(&in, buf.data(), sizeof in);
      const char* arg = buf.data() + sizeof in;
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_in init;
          std::memcpy(&init, arg, sizeof init);
          fuse_init_out out{};
          out.major = FUSE_KERNEL_VERSION;
          out.minor = FUSE_KERNEL_MINOR_VERSION;
          out.max_readahead = init.max_readahead;
          // Lookups in one directory run side by side, as most file systems
          // let them (without this the kernel serialises them).
          out.flags = init.flags & FUSE_PARALLEL_DIROPS;
          out.max_background = 16;
          out.congestion_threshold = 12;
          out.max_write = 1 << 16;
          out.time_gran = 1;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out out{};
          out.attr = attrOf(in.nodeid);
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_LOOKUP: {
          const std::string name(arg);
          if (name == "fine" || name == "sink") {
            fuse_entry_out out{};
            out.nodeid = name == "fine" ? fineNode : sinkNode;
            out.attr = attrOf(out.nodeid);
            reply(in.unique, 0, &out, sizeof out);
          } else if (name == "hang") {
            ++hangs_;
            answerWhenReleased(in.unique, -ENOENT, char{});
          } else {
            reply(in.unique, -ENOENT, nullptr, 0);
          }
          break;
        }
        case FUSE_OPEN: {
          fuse_open_out out{};
          out.open_flags = FOPEN_DIRECT_IO;  // every write reaches the server
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_WRITE: {
          fuse_write_in write;
          std::memcpy(&write, arg, sizeof write);
          fuse_write_out out{};
          out.size = write.size;
          if (in.nodeid == sinkNode)
            answerWhenReleased(in.unique, 0, out);
          else
            reply(in.unique, -EROFS, nullptr, 0);
          break;
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE:
          reply(in.unique, 0, nullptr, 0);
          break;
        case FUSE_INTERRUPT:
          // Asked when the waiting thread gets a signal (SIGKILL, as its
          // process ends): ignored, as by a file system that hangs, so the
          // thread waits on in the kernel until the answer.
          ++interrupts_;
          break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
          break;  // no reply
        default:
          reply(in.unique, -ENOSYS, nullptr, 0);
      }
    }
  }

  static fuse_attr attrOf(std::uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
    attr.blksize = 4096;
    return attr;
  }

  void reply(std::uint64_t unique, int error, const void* body, std::size_t size) {
    if (error != 0) size = 0;
    std::vector<char> out(sizeof(fuse_out_header) + size);
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(out.size());
    header.error = error;
    header.unique = unique;
    std::memcpy(out.data(), &header, sizeof header);
    if (size > 0) std::memcpy(out.data() + sizeof header, body, size);
    // Fails once the request is gone (interrupted, aborted): nothing to do.
    static_cast<void>(::write(fd_, out.data(), out.size()));
  }

  int fd_ = -1;
  std::string mountPoint_;
  std::thread server_;
  std::vector<std::thread> waiters_;  // the server's, joined after it
  std::atomic<int> hangs_{0};
  std::atomic<int> interrupts_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace bridgekit
