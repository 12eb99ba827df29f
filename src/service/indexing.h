// Indexing of the files a question names or its conversation already holds: what to index,
// indexing it under each file's lock, storing the records and the registry entries, and
// remembering the files with the conversation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "llm/client.h"
#include "model/notice.h"
#include "model/store_records.h"
#include "service/index_failures.h"
#include "service/pipeline_types.h"
#include "store/store.h"

namespace quirevo {

// What one request leaves out although its earlier messages, or the conversation's folders, name
// it: the files and folders the user removed from the conversation, except what the latest
// question names again (and what lies under that).
struct RemovedPaths {
  ChatFiles record;                // the conversation's record, removals included
  std::vector<std::string> named;  // resolved paths the latest question names

  bool Excludes(const std::string& path) const;
};

// What became of the files a request selected; the ones left out have notices.
struct IndexTally {
  std::vector<std::string> indexed;    // indexed and stored by this request
  std::vector<std::string> unchanged;  // stored already as they are now
};

// What became of one file indexed outside a question.
struct IndexedFile {
  std::string path;
  bool stored = false;  // its records and registry entry are stored
  std::string problem;  // why not, when not
};

// Indexes files for requests: owns what indexing needs (the indexing model's client, the
// settings, the store, the memory of failed files and the folder watcher) and is told each
// request's context. Cheap to build; const and safe on any thread.
class Indexer {
 public:
  // client's model calls are the indexing's: bind it to the request's stop token and window
  // first (Client::WithStop). watch may be null.
  Indexer(std::shared_ptr<const Client> client, ChatSettings settings,
          std::shared_ptr<const Store> store, std::shared_ptr<IndexFailures> failures,
          std::shared_ptr<FolderWatchSink> watch = nullptr);

  // Resolves the references, expands folders, indexes new and changed files (20 at
  // a time, each under its file lock), stores the results and associates the files with the
  // request's conversation, leaving out the files `removed` excludes. The conversation's earlier
  // files and folders are tested again, so that changed and new files are indexed before any
  // question is answered from them. Replaces the registry by the one written when files were
  // stored, and changes the conversation's record (as read at the start of the request) in
  // place; never fails.
  // Returns a notice for every reference or file that could not be used: not found, unreadable,
  // one of the server's own files, a folder without indexable files, or a file whose indexing
  // failed (the error's message is the reason). An empty conversation id belongs to no stored
  // conversation: the files are added to chat (the caller's record) only. tally, when given,
  // gets the files indexed and those found unchanged.
  std::vector<Notice> IndexReferencedFiles(const RequestContext& request,
                                           const std::vector<std::string>& refs, bool has_all,
                                           std::shared_ptr<const FileRegistry>& registry,
                                           Result<ChatFiles>& chat,
                                           const RemovedPaths& removed = {},
                                           IndexTally* tally = nullptr) const;

  // Indexes files the way a question's files are indexed (each under its lock, incrementally
  // when registered, stored as it finishes), at most the client's CallWidth() at a time, with
  // the progress reported under the request's conversation id. A failure is remembered until the
  // file changes, as a question's is. Returns one outcome per file, in order; never fails.
  std::vector<IndexedFile> IndexFilesNow(const RequestContext& request,
                                         const std::vector<std::string>& files) const;

  // What it indexes with, for the steps that follow indexing in the same call (retrieval).
  const Client& client() const { return *client_; }
  const ChatSettings& settings() const { return settings_; }
  const Store& store() const { return *store_; }

 private:
  std::shared_ptr<const Client> client_;
  ChatSettings settings_;
  std::shared_ptr<const Store> store_;
  std::shared_ptr<IndexFailures> failures_;
  std::shared_ptr<FolderWatchSink> watch_;
};

}  // namespace quirevo
