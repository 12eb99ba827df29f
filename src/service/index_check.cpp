#include "service/index_check.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "service/context.h"
#include "service/source_texts.h"
#include "store/filestore.h"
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

// The files whose records were found to belong to their entry, with the records, entry and text
// they were checked with. Each question names its conversation's files again; while neither the
// records (the same parsed document from the record cache), the entry nor the text's file (its
// identity: a write changes its change time even when its modification time is put back) have
// changed, the answer stands and the file's text is not read again.
class CheckedFiles {
 public:
  bool Holds(const std::string& path, const std::shared_ptr<const ChunksFile>& records,
             const FileEntry& entry, const std::optional<FileIdentity>& text) {
    std::lock_guard lock(mutex_);
    auto it = checked_.find(path);
    return text && it != checked_.end() && it->second.records.lock() == records &&
           it->second.entry == entry && it->second.text == *text;
  }
  void Note(const std::string& path, const std::shared_ptr<const ChunksFile>& records,
            const FileEntry& entry, const std::optional<FileIdentity>& text) {
    if (!text) return;
    std::lock_guard lock(mutex_);
    if (checked_.size() >= kMaxFiles) checked_.clear();
    checked_[path] = Checked{records, entry, *text};
  }
  void Forget(const std::string& path) {
    std::lock_guard lock(mutex_);
    checked_.erase(path);
  }

 private:
  struct Checked {
    std::weak_ptr<const ChunksFile> records;
    FileEntry entry;
    FileIdentity text;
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
  std::string source = GetSourcePath(paths, path);
  std::optional<FileIdentity> text = IdentityOfFile(source);
  if (Checked().Holds(path, *records, entry, text)) return true;
  // Every record is compared, not only the first and last: a record in the middle that no
  // longer matches would silently drop its chunk from every answer while its summary kept
  // being sent. The answer is remembered, so the text is read once per version of it and of
  // its records.
  bool belongs = std::ranges::all_of(
      file.Chunks, [&](const ChunkMeta& record) { return RecordMatchesText(source, record); });
  if (belongs) Checked().Note(path, *records, entry, text);
  return belongs;
}

void ForgetRecordCheck(const std::string& path) { Checked().Forget(path); }

}  // namespace quirevo
