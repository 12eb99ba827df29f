/*
 * Turns inotify's byte stream into DirEvent values on Linux; elsewhere opening fails. Wait sleeps
 * in poll on two descriptors, the inotify queue and an eventfd that Wake writes to, so another
 * thread can end the sleep. ReadEvents then drains the queue, and EventOf classifies each record.
 */
#include "util/dir_watch.h"

#if defined(__linux__)
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/unique_fd.h"
#endif

namespace quirevo {

#if defined(__linux__)
namespace {

constexpr uint32_t kEntryEvents =
    IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The kernel reports IN_UNMOUNT and IN_IGNORED unasked, so Add's mask omits them.
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

DirEvent EventOf(const inotify_event& e) {
  DirEvent out;
  out.watch = e.wd;
  if ((e.mask & IN_Q_OVERFLOW) != 0) {
    out.kind = DirEventKind::kOverflow;
    out.watch = -1;
    return out;
  }
  // IN_IGNORED also follows Remove, so a watch the caller ended itself still yields kGone.
  if ((e.mask & kSelfEvents) != 0) {
    out.kind = DirEventKind::kGone;
  } else if ((e.mask & IN_ISDIR) != 0 && (e.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    out.kind = DirEventKind::kSubfolder;
  }
  return out;
}

class InotifyWatch : public DirWatch {
 public:
  InotifyWatch(UniqueFd inotify, UniqueFd wake)
      : inotify_(std::move(inotify)), wake_(std::move(wake)) {}

  Result<int> Add(const std::string& folder) override {
    int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(),
                                 kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd >= 0) return wd;
    int err = errno;
    auto failed = FailErrno("watch " + folder, err);
    // For inotify_add_watch ENOSPC means the watch limit, not a full disk; KindOfErrno would call
    // it kIO.
    if (err == ENOSPC) failed.error().kind = ErrorKind::kResourceExhausted;
    return failed;
  }

  void Remove(int watch) override { ::inotify_rm_watch(inotify_.get(), watch); }

  std::vector<DirEvent> Wait(std::chrono::milliseconds timeout) override {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
    std::vector<DirEvent> events;
    // Also taken when a signal interrupts poll, so an empty result can come before the timeout.
    if (ready <= 0) return events;
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      // Reading resets the counter to zero; otherwise every later poll would return at once.
      // Several wakes collapse into one.
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
    }
    if ((fds[0].revents & POLLIN) != 0) ReadEvents(events);
    return events;
  }

  void Wake() override {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  void ReadEvents(std::vector<DirEvent>& events) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      // The descriptor is non-blocking, so an empty queue ends the loop with EAGAIN instead of
      // hanging.
      if (n <= 0) return;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event e{};
        std::memcpy(&e, buffer + at, sizeof e);
        const char* name = buffer + at + sizeof(inotify_event);
        DirEvent event = EventOf(e);
        // The kernel pads names with NULs: "a.txt" may come with len 16, of which strnlen keeps 5,
        // while the step below still skips all 16.
        if (e.len > 0) event.name.assign(name, strnlen(name, e.len));
        events.push_back(std::move(event));
        at += static_cast<ssize_t>(sizeof(inotify_event) + e.len);
      }
    }
  }

  UniqueFd inotify_;
  UniqueFd wake_;
};

}  // namespace

Result<std::unique_ptr<DirWatch>> OpenDirWatch() {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return FailErrno("folder watching: inotify", errno);
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return FailErrno("folder watching: eventfd", errno);
  return std::unique_ptr<DirWatch>(new InotifyWatch(std::move(inotify), std::move(wake)));
}

#else

Result<std::unique_ptr<DirWatch>> OpenDirWatch() {
  return Fail("folder watching: not available on this system");
}

#endif

}  // namespace quirevo
