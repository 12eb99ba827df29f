// The data directory of one process, as one object (the way a database handle owns its files):
// its layout, what is remembered of it between calls (the registry, recently read chunk
// records, records found to belong to their entry) and the writer queue that commits indexed
// files. Built once at start over the configured folder; every part of the server that reads or
// writes the registry, a file's records, outline, summary or text copy, a conversation's files,
// its saved document or kept answer, or an upload goes through it: the layout is known only here.
// Thread-safe: every operation may run on any thread at once; the caches and the writer queue
// lock on their own, and updates of shared files also lock across processes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/store_records.h"
#include "store/answer_records.h"
#include "store/filelock.h"
#include "store/filestore.h"
#include "store/outline_files.h"
#include "store/record_commit.h"
#include "store/saved_conversations.h"
#include "store/storage_paths.h"
#include "util/error.h"

namespace quirevo {

struct StoreCaches;

class Store {
 public:
  // The store of data_dir; touches nothing until used.
  explicit Store(std::string_view data_dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The data directory as configured, and its folder of the files people bring in through the
  // page (those are theirs, to be indexed like any of their files).
  const std::string& DataDir() const { return paths_.DataDir; }
  std::string UploadsDir() const { return paths_.UploadsDir(); }
  // The ids of the conversations the store holds a folder for, in no particular order.
  std::vector<std::string> ConversationIds() const;

  // Creates the data directory's files and chats folders on the first call that succeeds; later
  // calls cost nothing. Until then each call tries again (the folder may have been made usable
  // since), failing with "create data dir %s: %s". A data directory that cannot be made is not
  // fatal: the pipeline passes chats through.
  Status Ready() const;

  // The registry, shared and not to be changed: while files.json is unchanged every caller gets
  // the registry parsed once. A missing files.json is an empty registry. Fails with
  // "read files.json: {cause}" or "parse files.json: {cause}".
  Result<std::shared_ptr<const FileRegistry>> Registry() const;
  // Under the registry lock (across processes): reads files.json, applies the change, writes it
  // back and returns what it wrote.
  Result<FileRegistry> UpdateRegistry(const std::function<void(FileRegistry&)>& change) const;

  // The chunk records of a file (none when it has no chunks.json); see ReadChunksJSON.
  Result<std::shared_ptr<const ChunksFile>> Records(const std::string& file_path) const;
  // The records of a registered file, trusted without a look at the disk while its registry
  // entry is the one they were read under; see ReadChunksJSONOfEntry.
  Result<std::shared_ptr<const ChunksFile>> RecordsOfEntry(const std::string& file_path,
                                                           const FileEntry& entry) const;
  // The outline chunks of the registered files among `files`, with their byte ranges, from each
  // file's records (see BuildOutlineOf).
  Outline OutlineOf(const FileRegistry& registry, const std::set<std::string>& files) const;
  // Replaces the file's chunks.json.
  Status WriteRecords(const std::string& file_path, const ChunksFile& document) const;

  // Runs the action while holding the lock that keeps two workers (threads or processes) from
  // indexing the file at once; see WithFileLockTimed.
  Status WithFileLock(const std::string& file_path, const std::function<Status()>& action,
                      const LockTiming& timing) const;
  // Makes the folder that will hold the file's records; returns the file system's error.
  Status PrepareFileFolder(const std::string& file_path) const;
  // The copy of a document's converted text that its records' byte offsets point into (a
  // plain-text file is read where it lies and has none): saved whole, crash-safely, and read
  // whole, in part (bytes [start, end), see ReadFileRange) or by its identity. Reads never
  // follow a final symbolic link.
  Status SaveTextCopy(const std::string& file_path, std::string_view text) const;
  Status ReadTextCopyInto(const std::string& file_path, std::string& out) const;
  Result<FileRange> ReadTextCopyRange(const std::string& file_path, int64_t start,
                                      int64_t end) const;
  std::optional<FileIdentity> TextCopyIdentity(const std::string& file_path) const;

  // A file's own outline ("id|summary" lines; missing is empty, see ReadPerFileOutline), its
  // summary ("" when it cannot be read) and the outline of every registered file (see
  // BuildGlobalOutline).
  Result<Outline> FileOutline(const std::string& file_path) const;
  std::string FileSummary(const std::string& file_path) const;
  Result<Outline> LibraryOutline(const FileRegistry& registry) const;

  // Commits an indexed file in the order that survives a crash: its records (chunks.json,
  // outline, summary) written and flushed first, then the registry entry that names them, only
  // when chunks.json was written. Files finishing together share one commit (store/
  // record_commit.h). Returns once both are done.
  StoredFile CommitFile(FileRecords records) const;

  // Whether the file's records were found, with the same records, entry and text file, to match
  // its text; Forget drops the answer (a reader found a record that does not match).
  bool RecordsChecked(const std::string& file_path,
                      const std::shared_ptr<const ChunksFile>& records, const FileEntry& entry,
                      const std::optional<FileIdentity>& text) const;
  void NoteRecordsChecked(const std::string& file_path,
                          const std::shared_ptr<const ChunksFile>& records, const FileEntry& entry,
                          const std::optional<FileIdentity>& text) const;
  void ForgetRecordCheck(const std::string& file_path) const;

  // True when the file must be indexed again: it cannot be examined, its size differs, or its
  // time and digest do (the registry's test, store/registry.h).
  static bool IsFileChanged(const std::string& path, const FileEntry& entry);

  // A conversation's remembered files and folders (store/chat_files.h has the details).
  Result<ChatFiles> ChatFilesOf(const std::string& conversation_id) const;
  Status AddToChat(const std::string& conversation_id, const std::vector<std::string>& files,
                   const std::vector<std::string>& folders) const;
  Result<int64_t> RemoveFromChat(const std::string& conversation_id,
                                 const std::string& entry_path) const;
  Status ForgetRemovals(const std::string& conversation_id,
                        const std::vector<std::string>& named) const;
  Status MarkChatUsed(const std::string& conversation_id) const;

  // The chat page's saved conversations (store/saved_conversations.h has the details).
  Result<SavedSummary> SaveConversation(const std::string& conversation_id, Json document) const;
  Result<SavedConversation> LoadConversation(const std::string& conversation_id) const;
  Result<SavedSummary> RenameConversation(const std::string& conversation_id,
                                          const std::string& title) const;
  Result<bool> DeleteConversation(const std::string& conversation_id) const;
  std::vector<SavedSummary> ListConversations(const std::string& query = "") const;

  // A conversation's latest kept answer (store/answer_records.h has the details).
  Status SaveAnswer(const std::string& conversation_id, const AnswerRecord& record) const;
  Result<AnswerRecord> LoadAnswer(const std::string& conversation_id) const;

  // The memory of files whose indexing failed, as one opaque document: read (fails with the
  // file system's message, kind kNotFound when none was saved) and replaced whole, crash-safely.
  Result<std::string> ReadIndexFailures() const;
  Status SaveIndexFailures(std::string_view document) const;

  // A file brought in through the page, stored as a new file of the uploads folder (in
  // `folder`, under a safe form of `name`), and a new folder there for a dropped folder's files;
  // each returns the absolute path it made (store/uploads.h has the details).
  Result<std::string> SaveUpload(std::string_view folder, std::string_view name,
                                 std::string_view content) const;
  Result<std::string> MakeUploadFolder(std::string_view name) const;

 private:
  const DataPaths paths_;
  const std::unique_ptr<StoreCaches> caches_;
  mutable RecordCommitter committer_;
  mutable std::mutex ready_mutex_;
  mutable bool ready_ = false;  // the folders were made; guarded by ready_mutex_
};

}  // namespace quirevo
