// The second process of the store's cross-process tests. Tests start it as a program of its own
// rather than forking themselves: a fork copies only the forking thread, and library code run in
// the child could wait forever on a lock (the allocator's, the log's) that another thread of the
// test process held at that moment.
//
//   store-child hold-lock DATA_DIR FILE MS   takes the file's lock, writes one byte to standard
//                                            output, holds the lock for MS milliseconds
//   store-child add-files DATA_DIR PREFIX N  adds N registry entries PREFIX0..PREFIX(N-1)
//   store-child write-batches DIR FILES BASE writes generation BASE+1, BASE+2, ... of FILES
//                                            documents in batches until killed
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "batch_documents.h"
#include "store/filelock.h"
#include "store/registry.h"
#include "store/write_batch.h"

namespace {

using namespace quirevo;

int HoldLock(const std::string& data_dir, const std::string& file, int ms) {
  Status held = WithFileLock(NewDataPaths(data_dir), file, [&]() -> Status {
    char c = 1;
    if (::write(STDOUT_FILENO, &c, 1) != 1) return Fail("cannot tell the test");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Ok();
  });
  return held ? 0 : 1;
}

int AddFiles(const std::string& data_dir, const std::string& prefix, int count) {
  DataPaths paths = NewDataPaths(data_dir);
  for (int i = 0; i < count; ++i) {
    auto added = UpdateFileRegistry(
        paths, [&](FileRegistry& r) { r.Files[prefix + std::to_string(i)] = FileEntry{}; });
    if (!added) return 1;
  }
  return 0;
}

int WriteBatches(const std::string& dir, int files, int base) {
  for (int generation = 1;; ++generation) {
    WriteBatch batch;
    for (int f = 0; f < files; ++f) {
      batch.Add(testing::BatchPath(dir, f), testing::BatchDocument(base + generation, f));
    }
    (void)batch.Commit();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5) {
    std::string mode = argv[1];
    if (mode == "hold-lock") return HoldLock(argv[2], argv[3], std::stoi(argv[4]));
    if (mode == "add-files") return AddFiles(argv[2], argv[3], std::stoi(argv[4]));
    if (mode == "write-batches")
      return WriteBatches(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
  }
  std::fputs("usage: store-child hold-lock|add-files|write-batches ARGS (see the source)\n",
             stderr);
  return 2;
}
