#include "service/file_admission.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "store/filestore.h"
#include "util/unique_fd.h"

#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace quirevo {
namespace {

constexpr std::array<std::string_view, 3> kPseudoRoots = {"/proc", "/sys", "/dev"};

bool BelowPseudoRoot(std::string_view real) {
  for (std::string_view root : kPseudoRoots) {
    if (real == root ||
        (real.starts_with(root) && real.size() > root.size() && real[root.size()] == '/')) {
      return true;
    }
  }
  return false;
}

#ifdef __linux__
// File systems whose entries are views of the kernel and of processes, not documents. /dev is a
// tmpfs like /tmp and is recognised by its place instead.
bool IsKernelFileSystem(const struct statfs& fs) {
  constexpr std::array<unsigned long, 12> kKernelTypes = {
      PROC_SUPER_MAGIC,   SYSFS_MAGIC,         DEBUGFS_MAGIC,      SECURITYFS_MAGIC,
      CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, DEVPTS_SUPER_MAGIC, TRACEFS_MAGIC,
      BPF_FS_MAGIC,       PSTOREFS_MAGIC,      EFIVARFS_MAGIC,     BINFMTFS_MAGIC};
  auto type = static_cast<unsigned long>(fs.f_type);
  for (unsigned long t : kKernelTypes) {
    if ((type & 0xffffffffUL) == t) return true;
  }
  return false;
}
#endif

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// The path the open file really has; falls back to resolving the name it was opened by.
std::string RealPathOf(int fd, const std::string& path) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0 && buf[0] == '/') return std::string(buf, static_cast<size_t>(n));
  return RealPath(path);
}

Status Refused(const std::string& real) {
  return Failf("pseudo-file system, never read: {}", real);
}

Status CheckOpened(int fd, const std::string& path) {
  std::string real = RealPathOf(fd, path);
  if (BelowPseudoRoot(real)) return Refused(real);
#ifdef __linux__
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0 && IsKernelFileSystem(fs)) return Refused(real.empty() ? path : real);
#endif
  return Ok();
}

}  // namespace

Status CheckNotPseudoFile(const std::string& path) {
  std::string real = RealPath(path);
  if (real.empty()) return Ok();
  if (BelowPseudoRoot(real)) return Refused(real);
#ifdef __linux__
  struct statfs fs {};
  if (::statfs(real.c_str(), &fs) == 0 && IsKernelFileSystem(fs)) return Refused(real);
#endif
  return Ok();
}

Error TooLargeError(int64_t bytes, int64_t limit) {
  return Error{"too large to index: " + std::to_string(bytes) + " bytes, limit " +
               std::to_string(limit)};
}

namespace {

// Reads an open file to its end, at most max_bytes + 1 bytes (one more shows a file over the
// limit). size is what the file measured when opened; one byte beyond it shows a file that
// grew since.
Result<std::string> ReadToEnd(int fd, const std::string& path, int64_t size, int64_t max_bytes) {
  // The callback returns the size it was asked for: libstdc++ 12 hands it the grown capacity.
  auto resize = [](std::string& s, size_t n) {
    s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
  };
  std::string out;
  resize(out, static_cast<size_t>(size) + 1);
  size_t used = 0;
  const auto cap = static_cast<size_t>(max_bytes) + 1;
  while (true) {
    if (used == out.size()) {
      if (used >= cap) break;
      size_t grow = std::min<size_t>(std::max<size_t>(out.size() * 2, 65536), cap);
      resize(out, grow);
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error{"read " + path + ": " + ErrnoText(errno)});
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace

Result<std::string> ReadAdmittedFile(const std::string& path, int64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  // O_NOFOLLOW: a file replaced by a link (to a key elsewhere, say) is not read through it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    int err = errno;
    struct stat lst {};
    if (err == ELOOP && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      return std::unexpected(Error{kSymbolicLinkRefusal});
    }
    return FailErrno("open " + path, err);
  }
  if (auto ok = CheckOpened(fd.get(), path); !ok) return std::unexpected(ok.error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(Error{"stat " + path + ": " + ErrnoText(errno)});
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error{"not a regular file"});
  if (st.st_size > max_bytes) return std::unexpected(TooLargeError(st.st_size, max_bytes));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

  std::string out = QUIREVO_TRY(ReadToEnd(fd.get(), path, st.st_size, max_bytes));
  if (static_cast<int64_t>(out.size()) > max_bytes) {
    return std::unexpected(TooLargeError(static_cast<int64_t>(out.size()), max_bytes));
  }
  return out;
}

}  // namespace quirevo
