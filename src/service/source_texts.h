// The texts of indexed files, read at most once per call: retrieval and context assembly touch
// many chunks of the same files, and every chunk reads from the same bytes. One instance serves
// one call on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/filestore.h"
#include "store/store.h"
#include "util/error.h"

namespace quirevo {

// A file's text lives in the file itself for plain-text extensions, else in the store's copy of
// its converted text. These read it from there: bytes [start, end) (see ReadFileRange), and the
// identity of what holds it (nothing when it cannot be examined).
Result<FileRange> ReadSourceRange(const Store& store, const std::string& file_path, int64_t start,
                                  int64_t end);
std::optional<FileIdentity> SourceIdentity(const Store& store, const std::string& file_path);
// Reads the whole text into out, reusing its capacity. A plain-text file replaced since it was
// indexed by a link into /proc must not carry the server's own environment into a prompt: it
// fails with CheckNotPseudoFile's error.
Status ReadSourceInto(const Store& store, const std::string& file_path, std::string& out);

class SourceTexts {
 public:
  explicit SourceTexts(const Store& store) : store_(store) {}
  // The text of the file (see ReadSourceInto), or the read's error. The reference stays valid
  // until the next call of Get.
  const Result<std::string>& Get(const std::string& file_path);

 private:
  // Only the most recent texts are kept: callers visit a file's chunks together, so an older text
  // is not needed again, and a library of any size is held in bounded memory. The buffer of a
  // dropped text is reused for the next file; few buffers keep the one being read into in the
  // processor's cache.
  static constexpr size_t kMaxTexts = 2;
  const Store& store_;
  std::map<std::string, Result<std::string>> texts_;
  std::vector<std::string> order_;
};

}  // namespace quirevo
