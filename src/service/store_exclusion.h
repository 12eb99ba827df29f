// Keeps the server's own files out of what it indexes: the data directory, however it is named
// (another spelling, a link), and the lock and temporary files the store leaves beside the
// user's files. Built once per request; read-only afterwards and safe on any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "store/store.h"

namespace quirevo {

class StoreExclusion {
 public:
  // Resolves the store's data directory once; a directory that does not exist yet excludes its
  // path.
  explicit StoreExclusion(const Store& store);

  // True for the data directory itself and for anything below it, except its uploads folder
  // (the files people brought in through the page, which are theirs to index).
  bool InsideDataDir(const std::string& path) const;

  // True when the folder with this identity is the data directory.
  bool IsDataDir(dev_t device, ino_t inode) const;

  // Why a named file or folder is refused as one of the server's own, or "" when it is not.
  std::string RefusalReason(const std::string& path) const;

 private:
  std::string real_data_dir_;
  std::string real_uploads_dir_;
  bool have_identity_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace quirevo
