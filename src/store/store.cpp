/*
 * Puts one object in front of the free functions that read and write the data directory. A call
 * passes on paths_, or a path worked out from it, together with the caches its function needs, and
 * hands back the result unchanged. The operations are const although they change files and memory:
 * what changes in the object sits behind caches_, committer_ and ready_. Ready makes the base
 * folders and the other methods do not call it, so a caller runs it before relying on them.
 */
#include "store/store.h"

#include <filesystem>
#include <system_error>

#include "store/chat_files.h"
#include "store/global_index.h"
#include "store/registry.h"
#include "store/store_caches.h"
#include "store/uploads.h"

namespace quirevo {
namespace {

Status CreateFolders(std::string_view data_dir) {
  auto made = InitDataDir(data_dir);
  if (!made) return std::unexpected(made.error());
  return Ok();
}

}  // namespace

// Members are built in the order the class declares them, whatever the order written here.
// committer_ is given paths_ and the object behind caches_, so it must stay declared after both;
// on destruction it also goes before them.
Store::Store(std::string_view data_dir)
    : paths_(NewDataPaths(data_dir)),
      caches_(std::make_unique<StoreCaches>()),
      committer_(paths_, *caches_) {}

// Defined here, where StoreCaches is a complete type: the header only declares it, and unique_ptr
// cannot delete an incomplete type.
Store::~Store() = default;

Status Store::Ready() const {
  // Held while the folders are made, so attempts run one at a time and a thread that waited
  // through a successful one finds ready_ set.
  std::lock_guard lock(ready_mutex_);
  if (ready_) return Ok();
  Status made = CreateFolders(paths_.DataDir);
  // A failure leaves ready_ false, which is what makes the next call try again.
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

std::vector<std::string> Store::ConversationIds() const {
  std::vector<std::string> ids;
  std::error_code ec;
  // A missing chats folder sets ec and gives an empty list; an error part way ends the loop and
  // keeps the names found so far. Neither is reported to the caller.
  for (std::filesystem::directory_iterator it(paths_.ChatsDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    ids.push_back(it->path().filename().string());
  }
  return ids;
}

Status Store::WithFileLock(const std::string& file_path, const std::function<Status()>& action,
                           const LockTiming& timing) const {
  return WithFileLockTimed(paths_, file_path, action, timing);
}

Status Store::PrepareFileFolder(const std::string& file_path) const {
  return paths_.InitFileDir(file_path);
}

Status Store::SaveTextCopy(const std::string& file_path, std::string_view text) const {
  // file_path names the document, not the copy: GetFileSourcePath turns it into the "source" file
  // in the document's folder, and the reads below do the same.
  return WriteFile(paths_.GetFileSourcePath(file_path), text);
}

Status Store::ReadTextCopyInto(const std::string& file_path, std::string& out) const {
  return ReadWholeFileInto(paths_.GetFileSourcePath(file_path), out);
}

Result<FileRange> Store::ReadTextCopyRange(const std::string& file_path, int64_t start,
                                           int64_t end) const {
  return ReadFileRange(paths_.GetFileSourcePath(file_path), start, end);
}

// For records that point into this copy, this is the identity to pass as text to RecordsChecked
// and NoteRecordsChecked. Without one, the first answers false and the second keeps nothing.
std::optional<FileIdentity> Store::TextCopyIdentity(const std::string& file_path) const {
  return IdentityOfFile(paths_.GetFileSourcePath(file_path));
}

Result<Outline> Store::FileOutline(const std::string& file_path) const {
  return ReadPerFileOutline(paths_, file_path);
}

std::string Store::FileSummary(const std::string& file_path) const {
  return ReadPerFileSummary(paths_, file_path);
}

Result<Outline> Store::LibraryOutline(const FileRegistry& registry) const {
  return BuildGlobalOutline(paths_, registry);
}

StoredFile Store::CommitFile(FileRecords records) const {
  return committer_.Commit(std::move(records));
}

bool Store::RecordsChecked(const std::string& file_path,
                           const std::shared_ptr<const ChunksFile>& records, const FileEntry& entry,
                           const std::optional<FileIdentity>& text) const {
  // The records are compared as an object, not by content: an equal document parsed anew answers
  // false, so pass on the pointer the store handed out.
  return caches_->checks.Holds(file_path, records, entry, text);
}

void Store::NoteRecordsChecked(const std::string& file_path,
                               const std::shared_ptr<const ChunksFile>& records,
                               const FileEntry& entry,
                               const std::optional<FileIdentity>& text) const {
  caches_->checks.Note(file_path, records, entry, text);
}

void Store::ForgetRecordCheck(const std::string& file_path) const {
  // Drops only the answer; the record caches keep their documents.
  caches_->checks.Forget(file_path);
}

bool Store::IsFileChanged(const std::string& path, const FileEntry& entry) {
  // The leading :: is needed: inside the class the bare name means this method, which would call
  // itself without end.
  return ::quirevo::IsFileChanged(path, entry);
}

Result<ChatFiles> Store::ChatFilesOf(const std::string& conversation_id) const {
  return ReadChatFiles(paths_, conversation_id);
}

Status Store::AddToChat(const std::string& conversation_id, const std::vector<std::string>& files,
                        const std::vector<std::string>& folders) const {
  // Qualified because the class's own AddToChat hides the free function; the same holds for the
  // conversation calls below that share a name with one.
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

Result<SavedSummary> Store::SaveConversation(const std::string& conversation_id,
                                             Json document) const {
  return ::quirevo::SaveConversation(paths_, conversation_id, std::move(document));
}

Result<SavedConversation> Store::LoadConversation(const std::string& conversation_id) const {
  return ::quirevo::LoadConversation(paths_, conversation_id);
}

Result<SavedSummary> Store::RenameConversation(const std::string& conversation_id,
                                               const std::string& title) const {
  return ::quirevo::RenameConversation(paths_, conversation_id, title);
}

Result<bool> Store::DeleteConversation(const std::string& conversation_id) const {
  return ::quirevo::DeleteConversation(paths_, conversation_id);
}

std::vector<SavedSummary> Store::ListConversations(const std::string& query) const {
  return ::quirevo::ListConversations(paths_, query);
}

Status Store::SaveAnswer(const std::string& conversation_id, const AnswerRecord& record) const {
  return SaveAnswerRecord(paths_, conversation_id, record);
}

Result<AnswerRecord> Store::LoadAnswer(const std::string& conversation_id) const {
  return LoadAnswerRecord(paths_, conversation_id);
}

Result<std::string> Store::ReadIndexFailures() const {
  return ReadWholeFile(paths_.IndexFailuresPath());
}

Status Store::SaveIndexFailures(std::string_view document) const {
  return WriteFile(paths_.IndexFailuresPath(), document);
}

Result<std::string> Store::SaveUpload(std::string_view folder, std::string_view name,
                                      std::string_view content) const {
  // The uploads folder is not among those Ready makes, which are files and chats only.
  return StoreUpload(paths_.UploadsDir(), folder, name, content);
}

Result<std::string> Store::MakeUploadFolder(std::string_view name) const {
  return CreateUploadFolder(paths_.UploadsDir(), name);
}

}  // namespace quirevo
