// Owners of a file descriptor (UniqueFd) and of an open directory stream (DirHandle), so a
// function that opens one cannot leak it on an early return or forget it on a new error path.
// Each closes what it holds when it goes away or is reset; a moved-from owner holds nothing.
// Close errors are ignored: the data that matters was written (and synced) before, and a
// descriptor is never retried after close. One owner at a time, not shared between threads;
// moving the owner to another thread is fine.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <utility>

namespace quirevo {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of fd; -1 (what a failed open returns) means none.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller owns it from then on.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any) and takes fd instead. Closing may change errno, so a
  // caller reads errno before calling this.
  void reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

class DirHandle {
 public:
  DirHandle() = default;
  // Takes ownership of dir; nullptr (what a failed opendir returns) means none.
  explicit DirHandle(DIR* dir) : dir_(dir) {}
  DirHandle(DirHandle&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  DirHandle& operator=(DirHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.dir_, nullptr));
    return *this;
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() { reset(); }

  DIR* get() const { return dir_; }
  explicit operator bool() const { return dir_ != nullptr; }

  // Closes the held stream (if any) and takes dir instead.
  void reset(DIR* dir = nullptr) {
    DIR* old = std::exchange(dir_, dir);
    if (old != nullptr) ::closedir(old);
  }

 private:
  DIR* dir_ = nullptr;
};

}  // namespace quirevo
