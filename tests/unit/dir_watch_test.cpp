// The system's folder watching as the watcher sees it: entry changes, new subfolders and the end
// of a watched folder arrive as events of its watch; a wake ends a wait at once.
#include "util/dir_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "server_process.h"

namespace quirevo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Collects events until one of the kind arrives (or two seconds pass).
bool WaitFor(DirWatch& watch, int wd, DirEventKind kind, const std::string& name) {
  auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    for (const DirEvent& e : watch.Wait(100ms)) {
      if (e.watch == wd && e.kind == kind && e.name == name) return true;
    }
  }
  return false;
}

TEST(DirWatch, ReportsChangesSubfoldersAndTheFolderGoing) {
#if !defined(__linux__)
  GTEST_SKIP() << "no folder watching on this system";
#endif
  testing::TempDir dir;
  std::string folder = dir.path() + "/watched";
  fs::create_directories(folder);
  auto watch = OpenDirWatch();
  ASSERT_TRUE(watch) << watch.error().message;
  auto wd = (*watch)->Add(folder);
  ASSERT_TRUE(wd) << wd.error().message;

  dir.Write("watched/a.txt", "one");
  EXPECT_TRUE(WaitFor(**watch, *wd, DirEventKind::kChanged, "a.txt"));
  fs::create_directory(folder + "/sub");
  EXPECT_TRUE(WaitFor(**watch, *wd, DirEventKind::kSubfolder, "sub"));
  // A file inside the subfolder is not the folder's own entry: no event names it.
  dir.Write("watched/sub/b.txt", "two");
  EXPECT_FALSE(WaitFor(**watch, *wd, DirEventKind::kChanged, "b.txt"));
  fs::remove_all(folder);
  EXPECT_TRUE(WaitFor(**watch, *wd, DirEventKind::kGone, ""));
}

TEST(DirWatch, RefusesWhatIsNotAFolderAndWakesAtOnce) {
#if !defined(__linux__)
  GTEST_SKIP() << "no folder watching on this system";
#endif
  testing::TempDir dir;
  std::string file = dir.Write("plain.txt", "x");
  auto watch = OpenDirWatch();
  ASSERT_TRUE(watch);
  struct Case {
    std::string path;
    ErrorKind kind;
  };
  for (const Case& c :
       {Case{dir.path() + "/missing", ErrorKind::kNotFound}, Case{file, ErrorKind::kNotFound}}) {
    SCOPED_TRACE(c.path);
    auto wd = (*watch)->Add(c.path);
    ASSERT_FALSE(wd);
    EXPECT_EQ(wd.error().kind, c.kind);
    EXPECT_TRUE(wd.error().message.starts_with("watch " + c.path + ": ")) << wd.error().message;
  }
  // Without the wake this wait would outlast the test's time limit.
  (*watch)->Wake();
  EXPECT_TRUE((*watch)->Wait(std::chrono::hours(1)).empty());
}

}  // namespace
}  // namespace quirevo
