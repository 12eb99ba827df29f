#include "service/store_exclusion.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "store/filelock.h"
#include "store/filestore.h"
#include "util/path.h"

namespace quirevo {
namespace {

// The path with every link resolved, or the cleaned absolute path when it cannot be resolved.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return AbsolutePath(path).value_or(path);
}

}  // namespace

StoreExclusion::StoreExclusion(const Store& store)
    : real_data_dir_(RealPath(store.DataDir())), real_uploads_dir_(RealPath(store.UploadsDir())) {
  struct stat st {};
  if (::stat(real_data_dir_.c_str(), &st) == 0) {
    have_identity_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
}

namespace {

bool Below(const std::string& real, const std::string& folder) {
  if (real == folder) return true;
  std::string prefix = folder;
  if (!prefix.ends_with(Separator())) prefix += Separator();
  return real.starts_with(prefix);
}

}  // namespace

bool StoreExclusion::InsideDataDir(const std::string& path) const {
  std::string real = RealPath(path);
  // The uploads folder holds the user's own files, brought in through the page.
  return Below(real, real_data_dir_) && !Below(real, real_uploads_dir_);
}

bool StoreExclusion::IsDataDir(dev_t device, ino_t inode) const {
  return have_identity_ && device == device_ && inode == inode_;
}

std::string StoreExclusion::RefusalReason(const std::string& path) const {
  if (InsideDataDir(path)) return "inside the data directory";
  if (IsTemporaryFileName(path)) return "a temporary file of the index";
  if (IsStoreLockFile(path)) return "a lock file of the index";
  return "";
}

}  // namespace quirevo
