#include "store/filestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/unique_fd.h"

namespace quirevo {
namespace {

// Sets the string's size without zero-filling bytes a read is about to overwrite. The callback
// is told the size it sets: libstdc++ 12 passes it the grown capacity instead of the size asked
// for, so the callback's own argument is not to be trusted.
void ResizeForRead(std::string& out, size_t size) {
  out.resize_and_overwrite(size, [size](char*, size_t) { return size; });
}

// Opens a file for reading without following a final symbolic link: a user's file replaced by a
// link must not hand the link's target to a prompt or a passage.
Result<UniqueFd> OpenNoFollow(const std::string& path, int extra_flags = 0) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | extra_flags));
  if (fd) return fd;
  int err = errno;
  struct stat st {};
  if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Failf("open {}: {}", path, kSymbolicLinkRefusal);
  }
  return FailErrno("open " + path, err);
}

}  // namespace

bool IsTemporaryFileName(std::string_view path) {
  size_t mark = path.rfind(".tmp-");
  if (mark == std::string_view::npos) return false;
  std::string_view rest = path.substr(mark + 5);
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
  auto digits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

namespace {

// Writes the content to a new temporary file beside path and flushes it; returns its name. The
// caller moves it into place or removes it.
Result<std::string> WriteTemporary(const std::string& path, std::string_view content) {
  static std::atomic<uint64_t> counter{0};
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return FailErrno("open " + path, errno);
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::unlink(tmp.c_str());
      return FailErrno("write " + path, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fdatasync(fd.get()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return FailErrno("sync " + path, err);
  }
  return tmp;
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return Failf("mkdir {}: {}", target.parent_path().string(), ec.message());
  }
  std::string tmp = QUIREVO_TRY(WriteTemporary(path, content));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return FailErrno("rename " + path, err);
  }
  return Ok();
}

Result<std::string> WriteNewFile(std::string_view content,
                                 const std::function<std::string(int)>& candidate, int tries) {
  std::string first = candidate(1);
  std::string tmp = QUIREVO_TRY(WriteTemporary(first, content));
  for (int n = 1; n <= tries; ++n) {
    std::string path = n == 1 ? first : candidate(n);
    // A hard link never replaces what is there: the name is taken whole or not at all.
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return path;
    }
    int err = errno;
    if (err != EEXIST) {
      ::unlink(tmp.c_str());
      return FailErrno("link " + path, err);
    }
  }
  ::unlink(tmp.c_str());
  return Failf("{} and {} more names are taken", first, tries - 1);
}

Status ReadWholeFileInto(const std::string& path, std::string& out) {
  auto opened = OpenNoFollow(path);
  if (!opened) {
    out.clear();
    return std::unexpected(opened.error());
  }
  UniqueFd fd = std::move(*opened);
  struct stat st {};
  // Read straight into the buffer at the file's size; keep reading past it in case it grew.
  size_t want =
      ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
  size_t used = 0;
  // A reused buffer is first made large enough for the whole file and its end, so that
  // reading never has to grow (and copy) it.
  if (out.size() < want) ResizeForRead(out, want);
  while (true) {
    if (used == out.size()) {
      // Grow without zero-filling bytes that read() is about to overwrite.
      size_t grow = std::max(want, out.size() * 2);
      ResizeForRead(out, grow);
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      out.clear();
      return FailErrno("read " + path, err);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return Ok();
}

std::optional<FileIdentity> IdentityOfFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::string out;
  QUIREVO_TRY(ReadWholeFileInto(path, out));
  return out;
}

Result<FileRange> ReadFileRange(const std::string& path, int64_t start, int64_t end) {
  UniqueFd fd = QUIREVO_TRY(OpenNoFollow(path, O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return FailErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  FileRange out;
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.file_size = st.st_size;
  out.start = std::clamp<int64_t>(start, 0, st.st_size);
  int64_t stop = std::clamp<int64_t>(end, out.start, st.st_size);
  ResizeForRead(out.text, static_cast<size_t>(stop - out.start));
  size_t used = 0;
  while (used < out.text.size()) {
    ssize_t n = ::pread(fd.get(), out.text.data() + used, out.text.size() - used,
                        static_cast<off_t>(out.start) + static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("read " + path, errno);
    }
    if (n == 0) break;  // the file shrank since it was measured
    used += static_cast<size_t>(n);
  }
  out.text.resize(used);
  return out;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace quirevo
