#include "store/store.h"

#include "store/chat_files.h"
#include "store/global_index.h"
#include "store/registry.h"
#include "store/store_caches.h"

namespace quirevo {
namespace {

Status CreateFolders(std::string_view data_dir) {
  auto made = InitDataDir(data_dir);
  if (!made) return std::unexpected(made.error());
  return Ok();
}

}  // namespace

Store::Store(std::string_view data_dir)
    : paths_(NewDataPaths(data_dir)),
      caches_(std::make_unique<StoreCaches>()),
      committer_(paths_, *caches_) {}

Store::~Store() = default;

Status Store::Ready() const {
  std::lock_guard lock(ready_mutex_);
  if (ready_) return Ok();
  Status made = CreateFolders(paths_.DataDir);
  ready_ = made.has_value();
  return made;
}

Result<std::shared_ptr<const FileRegistry>> Store::Registry() const {
  return ReadSharedFileRegistry(paths_, &caches_->registry);
}

Result<FileRegistry> Store::UpdateRegistry(const std::function<void(FileRegistry&)>& change) const {
  return UpdateFileRegistry(paths_, change, &caches_->registry);
}

Result<std::shared_ptr<const ChunksFile>> Store::Records(const std::string& file_path) const {
  return ReadChunksJSON(paths_, file_path, caches_.get());
}

Result<std::shared_ptr<const ChunksFile>> Store::RecordsOfEntry(const std::string& file_path,
                                                                const FileEntry& entry) const {
  return ReadChunksJSONOfEntry(paths_, file_path, entry, *caches_);
}

Outline Store::OutlineOf(const FileRegistry& registry, const std::set<std::string>& files) const {
  return BuildOutlineOf(paths_, *caches_, registry, files);
}

Status Store::WriteRecords(const std::string& file_path, const ChunksFile& document) const {
  return WriteChunksJSON(paths_, file_path, document, caches_.get());
}

StoredFile Store::CommitFile(FileRecords records) const {
  return committer_.Commit(std::move(records));
}

bool Store::RecordsChecked(const std::string& file_path,
                           const std::shared_ptr<const ChunksFile>& records, const FileEntry& entry,
                           const std::optional<FileIdentity>& text) const {
  return caches_->checks.Holds(file_path, records, entry, text);
}

void Store::NoteRecordsChecked(const std::string& file_path,
                               const std::shared_ptr<const ChunksFile>& records,
                               const FileEntry& entry,
                               const std::optional<FileIdentity>& text) const {
  caches_->checks.Note(file_path, records, entry, text);
}

void Store::ForgetRecordCheck(const std::string& file_path) const {
  caches_->checks.Forget(file_path);
}

bool Store::IsFileChanged(const std::string& path, const FileEntry& entry) {
  return ::quirevo::IsFileChanged(path, entry);
}

Result<ChatFiles> Store::ChatFilesOf(const std::string& conversation_id) const {
  return ReadChatFiles(paths_, conversation_id);
}

Status Store::AddToChat(const std::string& conversation_id, const std::vector<std::string>& files,
                        const std::vector<std::string>& folders) const {
  return ::quirevo::AddToChat(paths_, conversation_id, files, folders);
}

Result<int64_t> Store::RemoveFromChat(const std::string& conversation_id,
                                      const std::string& entry_path) const {
  return ::quirevo::RemoveFromChat(paths_, conversation_id, entry_path);
}

Status Store::ForgetRemovals(const std::string& conversation_id,
                             const std::vector<std::string>& named) const {
  return ::quirevo::ForgetRemovals(paths_, conversation_id, named);
}

Status Store::MarkChatUsed(const std::string& conversation_id) const {
  return ::quirevo::MarkChatUsed(paths_, conversation_id);
}

}  // namespace quirevo
