#include "util/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace quirevo {
namespace {

// Whether fd is an open descriptor of this process. Checked right after the owner closed it,
// before anything else could open a file and reuse the number.
bool IsOpen(int fd) {
  errno = 0;
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

int OpenDevNull() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFdTest, ClosesOnceAtScopeEndAndMovesOwnership) {
  int raw = OpenDevNull();
  {
    UniqueFd outer;
    {
      UniqueFd first(raw);
      UniqueFd second(std::move(first));
      EXPECT_FALSE(first);
      EXPECT_EQ(first.get(), -1);
      outer = std::move(second);
    }
    // Both moved-from owners are gone; the descriptor must have survived them.
    EXPECT_TRUE(IsOpen(raw));
    EXPECT_EQ(outer.get(), raw);
  }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(UniqueFdTest, ResetClosesTheOldDescriptorAndReleaseKeepsItOpen) {
  int old_fd = OpenDevNull();
  int new_fd = OpenDevNull();
  UniqueFd fd(old_fd);
  fd.reset(new_fd);
  EXPECT_FALSE(IsOpen(old_fd));
  EXPECT_TRUE(IsOpen(new_fd));

  int released = fd.release();
  EXPECT_EQ(released, new_fd);
  EXPECT_FALSE(fd);
  fd.reset();
  EXPECT_TRUE(IsOpen(released));
  ::close(released);
}

TEST(DirHandleTest, ClosesTheStreamAtScopeEndAndMovesOwnership) {
  int underlying = -1;
  {
    DirHandle kept;
    {
      DirHandle dir(::opendir("."));
      ASSERT_TRUE(dir);
      underlying = ::dirfd(dir.get());
      kept = std::move(dir);
      EXPECT_FALSE(dir);
    }
    EXPECT_TRUE(IsOpen(underlying));
    EXPECT_NE(::readdir(kept.get()), nullptr);
  }
  EXPECT_FALSE(IsOpen(underlying));
}

}  // namespace
}  // namespace quirevo
