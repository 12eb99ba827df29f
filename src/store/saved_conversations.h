// The chat page's conversations kept on the server: one document per conversation
// (chats/<id>/conversation.json) holding what the page sent, which the store treats as opaque
// apart from its "title" and its messages' "content" (read for the list and the search). Every
// change is made under the conversation's lock and written whole through a temporary file, so a
// crash leaves the old or the new document. Safe on any thread and beside other processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/storage_paths.h"
#include "util/json.h"

namespace quirevo {

// What the list shows of one saved conversation.
struct SavedSummary {
  std::string id;
  std::string title;
  std::string updated_at;  // local time, RFC 3339
  int64_t updated_ms = 0;  // the same moment in milliseconds since the Unix epoch
};

// One saved conversation: its summary and the page's document as it was sent. Its moves do not
// throw: the check cannot see through the JSON library's internal assertions.
struct SavedConversation {  // NOLINT(bugprone-exception-escape)
  SavedSummary summary;
  Json conversation;
};

// The file a conversation's document lies in.
std::string SavedConversationPath(const DataPaths& paths, const std::string& conversation_id);

// True when the conversation has a saved document (the expiry of unused conversations keeps it).
bool HasSavedConversation(const DataPaths& paths, const std::string& conversation_id);

// Saves the document (a JSON object) for the conversation, replacing any earlier one; its
// "title" (when a string) becomes the listed title. Returns the saved summary. Fails with
// "invalid conversation id {quoted}", "the conversation must be a JSON object", the lock's errors
// or "save conversation: {}".
Result<SavedSummary> SaveConversation(const DataPaths& paths, const std::string& conversation_id,
                                      Json conversation);

// Reads one saved conversation. Fails with kind kNotFound ("no saved conversation") when there is
// none, else "read conversation: {}" or "parse conversation: {}".
Result<SavedConversation> LoadConversation(const DataPaths& paths,
                                           const std::string& conversation_id);

// Sets the conversation's title (in the list and in the document). Fails as LoadConversation and
// SaveConversation do.
Result<SavedSummary> RenameConversation(const DataPaths& paths, const std::string& conversation_id,
                                        const std::string& title);

// Removes everything the store keeps of the conversation: its document and its files and
// folders. Returns false when there was nothing. Fails with the lock's errors or
// "delete conversation: {}".
Result<bool> DeleteConversation(const DataPaths& paths, const std::string& conversation_id);

// The saved conversations, most recently saved first; with a query, only those in whose title or
// message text every word of it appears (case-insensitive). Unreadable documents are skipped.
std::vector<SavedSummary> ListConversations(const DataPaths& paths, const std::string& query = "");

// True when every word of the query is in the document's title or in the text of one of its
// messages, letter case aside. An empty query matches every document.
bool ConversationMatches(const Json& conversation, const std::string& query);

}  // namespace quirevo
