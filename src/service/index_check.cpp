#include "service/index_check.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "service/context.h"
#include "service/source_texts.h"
#include "store/global_index.h"

namespace quirevo {
namespace {

bool RecordMatchesText(const std::string& source, const ChunkMeta& record) {
  if (record.Hash.empty()) return true;  // nothing to compare (an empty range)
  auto window = ReadTextWindow(source, record.StartByte, record.EndByte);
  if (!window || window->offset != record.StartByte ||
      window->offset + static_cast<int64_t>(window->bytes.size()) != record.EndByte) {
    return false;
  }
  return ComputeChunkHash(window->bytes) == record.Hash;
}

// The files whose records were found to belong to their entry, with the records and entry they
// were checked with. Each question names its conversation's files again; while neither the
// records (the same parsed document from the record cache) nor the entry have changed, the
// answer stands and the file's text is not read again.
class CheckedFiles {
 public:
  bool Holds(const std::string& path, const std::shared_ptr<const ChunksFile>& records,
             const FileEntry& entry) {
    std::lock_guard lock(mutex_);
    auto it = checked_.find(path);
    return it != checked_.end() && it->second.records.lock() == records &&
           it->second.entry == entry;
  }
  void Note(const std::string& path, const std::shared_ptr<const ChunksFile>& records,
            const FileEntry& entry) {
    std::lock_guard lock(mutex_);
    if (checked_.size() >= kMaxFiles) checked_.clear();
    checked_[path] = Checked{records, entry};
  }

 private:
  struct Checked {
    std::weak_ptr<const ChunksFile> records;
    FileEntry entry;
  };
  static constexpr size_t kMaxFiles = 100000;
  std::mutex mutex_;
  std::unordered_map<std::string, Checked> checked_;
};

CheckedFiles& Checked() {
  static CheckedFiles checked;
  return checked;
}

}  // namespace

bool RecordsBelongToEntry(const DataPaths& paths, const std::string& path, const FileEntry& entry) {
  auto records = ReadChunksJSON(paths, path);
  if (!records || !*records) return false;
  const ChunksFile& file = **records;
  if (file.FilePath != path) return false;
  if (static_cast<int64_t>(file.Chunks.size()) != entry.ChunkCount) return false;
  if (file.Chunks.empty()) return true;
  if (Checked().Holds(path, *records, entry)) return true;
  std::string source = GetSourcePath(paths, path);
  bool belongs = RecordMatchesText(source, file.Chunks.front()) &&
                 RecordMatchesText(source, file.Chunks.back());
  if (belongs) Checked().Note(path, *records, entry);
  return belongs;
}

}  // namespace quirevo
