// The texts of indexed files, read at most once per call: retrieval and context assembly touch
// many chunks of the same files, and every chunk reads from the same bytes. One instance serves
// one call on one thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "store/storage_paths.h"
#include "util/error.h"

namespace quirevo {

// Where a file's text lives: the file itself for plain-text extensions, else its stored
// converted copy.
std::string GetSourcePath(const DataPaths& paths, const std::string& file_path);

class SourceTexts {
 public:
  explicit SourceTexts(const DataPaths& paths) : paths_(paths) {}
  // The text at GetSourcePath of the file, or the read's error. The reference stays valid until
  // the next call of Get.
  const Result<std::string>& Get(const std::string& file_path);

 private:
  // Only the most recent texts are kept: callers visit a file's chunks together, so an older text
  // is not needed again, and a library of any size is held in bounded memory. The buffer of a
  // dropped text is reused for the next file; few buffers keep the one being read into in the
  // processor's cache.
  static constexpr size_t kMaxTexts = 2;
  DataPaths paths_;
  std::map<std::string, Result<std::string>> texts_;
  std::vector<std::string> order_;
};

}  // namespace quirevo
