// A conversation's remembered files and folders (chats/<id>/chat-files.json). Additions are
// serialised per conversation across threads and processes, so none is lost.
#pragma once

#include <string>
#include <vector>

#include "model/store_records.h"
#include "store/storage_paths.h"

namespace quirevo {

// A missing document is an empty record with the given id. Fails with "read chat files: {cause}",
// "parse chat files: {cause}" or "invalid conversation id {quoted}".
Result<ChatFiles> ReadChatFiles(const DataPaths& paths, const std::string& conversation_id);

// Writes the record to the folder its own ConversationID names.
Status WriteChatFiles(const DataPaths& paths, const ChatFiles& record);

// Appends to the record the files and folders that are not in it yet, in order and each once.
// True when anything was added.
bool AppendToChat(ChatFiles& record, const std::vector<std::string>& files,
                  const std::vector<std::string>& folders);

// Appends the files and folders that are not there yet, in order and each once, with one read
// and at most one write of the document (nothing is written when nothing is new). A document
// that cannot be read or parsed is left untouched and its error returned.
Status AddToChat(const DataPaths& paths, const std::string& conversation_id,
                 const std::vector<std::string>& files, const std::vector<std::string>& folders);

// Appends a path unless it is there already (then nothing is written). A document that cannot
// be read or parsed is left untouched and its error returned.
Status AddFileToChat(const DataPaths& paths, const std::string& conversation_id,
                     const std::string& file_path);
Status AddFolderToChat(const DataPaths& paths, const std::string& conversation_id,
                       const std::string& folder_path);

// Removes a file or folder from the conversation. A folder takes with it the files under it,
// which the conversation remembers because the folder was named. The path is noted as removed,
// so that earlier messages naming it do not bring it back (see ForgetRemovals). Returns how many
// entries were removed (0: the path was not there, nothing is written).
Result<int64_t> RemoveFromChat(const DataPaths& paths, const std::string& conversation_id,
                               const std::string& entry_path);

// True when the path is, or lies under, one the user removed from the conversation.
bool IsRemovedFromChat(const ChatFiles& record, const std::string& path);

// Forgets the removal of each named path and of everything under it: the user named it again.
// Changes the record in place and returns true when anything was forgotten.
bool ForgetRemovalsIn(ChatFiles& record, const std::vector<std::string>& named);

// ForgetRemovalsIn on the stored document, under the conversation's lock (nothing is written
// when nothing changes). A document that cannot be read or parsed is left untouched and its
// error returned.
Status ForgetRemovals(const DataPaths& paths, const std::string& conversation_id,
                      const std::vector<std::string>& named);

// The lock file that serialises changes to one conversation's record (in the data directory's
// locks folder); it exists only while the lock is held or waited for.
std::string ChatLockPath(const DataPaths& paths, const std::string& conversation_id);

// Notes that the conversation is in use, so that RemoveUnusedChats (store/chat_expiry.h) keeps
// it: sets its folder's time to now, under its lock. A conversation without a folder (or an id
// that can name none) has nothing to keep. Fails with "open lock {}: {}", "lock {}: {}" or
// "mark conversation used: {}".
Status MarkChatUsed(const DataPaths& paths, const std::string& conversation_id);

}  // namespace quirevo
