// Indexing of the files a question names or its conversation already holds: what to index,
// indexing it under each file's lock, storing the records and the registry entries, and
// remembering the files with the conversation.
#pragma once

#include <string>
#include <vector>

#include "model/notice.h"
#include "model/store_records.h"
#include "service/chat_service.h"
#include "store/storage_paths.h"

namespace quirevo {

// What became of the files a request selected; the ones left out have notices.
struct IndexTally {
  std::vector<std::string> indexed;    // indexed and stored by this request
  std::vector<std::string> unchanged;  // stored already as they are now
};

// Resolves the references, expands folders, indexes new and changed files (20 at
// a time, each under its file lock), stores the results and associates the files with the
// conversation. The conversation's earlier files and folders are tested again, so that changed
// and new files are indexed before any question is answered from them. Replaces the registry by
// the one written when files were stored, and changes the conversation's record (as read at the
// start of the request) in place; never fails.
// Returns a notice for every reference or file that could not be used: not found, unreadable,
// one of the server's own files, a folder without indexable files, or a file whose indexing
// failed (the error's message is the reason). An empty conversation_id belongs to no stored
// conversation: the files are added to chat (the caller's record) only. tally, when given, gets
// the files indexed and those found unchanged.
std::vector<Notice> IndexReferencedFiles(const ChatService& service, const DataPaths& paths,
                                         const std::string& conversation_id,
                                         const std::vector<std::string>& refs, bool has_all,
                                         std::shared_ptr<const FileRegistry>& registry,
                                         Result<ChatFiles>& chat, IndexTally* tally = nullptr);

}  // namespace quirevo
