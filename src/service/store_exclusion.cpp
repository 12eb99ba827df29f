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

StoreExclusion::StoreExclusion(const std::string& data_dir) : real_data_dir_(RealPath(data_dir)) {
  struct stat st {};
  if (::stat(real_data_dir_.c_str(), &st) == 0) {
    have_identity_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
}

bool StoreExclusion::InsideDataDir(const std::string& path) const {
  std::string real = RealPath(path);
  if (real == real_data_dir_) return true;
  std::string prefix = real_data_dir_;
  if (!prefix.ends_with(Separator())) prefix += Separator();
  return real.starts_with(prefix);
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
