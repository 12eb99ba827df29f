// Many whole-file writes made durable together. Each file is still replaced whole through a
// temporary file and a rename, so a crash or kill at any moment leaves every file either old or
// new; what the batch saves is the flushes: one flush of the file system for all the contents
// before the renames and one for the renamed entries after, instead of one per file.
// One batch belongs to one thread.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace quirevo {

class WriteBatch {
 public:
  // Queues the content for path (parents are created at Commit). Nothing is written yet.
  // Returns the place of this file's status among Commit's results.
  size_t Add(std::string path, std::string content);
  // Queues the content for path as above; Commit also stores this file's status in outcome,
  // which must outlive the Commit. The caller keeps each outcome beside what it belongs to
  // instead of counting places.
  void Add(std::string path, std::string content, Status& outcome);
  size_t size() const { return items_.size(); }

  // Writes every queued file: all temporary files first, one flush, every rename, one flush of
  // the folders. Returns one status per Add, in order; a failed file is left as it was and the
  // others are still written. Errors are the file system's messages as WriteFile gives them.
  // The batch is empty afterwards.
  std::vector<Status> Commit();

 private:
  struct Item {
    std::string path;
    std::string content;
    Status* outcome = nullptr;
  };
  static std::vector<Status> WriteItems(const std::vector<Item>& items);
  std::vector<Item> items_;
};

}  // namespace quirevo
