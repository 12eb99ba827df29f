/*
 * Stores each conversation as a JSON document in a folder named by its id, wrapped in an envelope
 * that repeats the title and update time for listing. Saving and renaming both end in WriteLocked,
 * which derives the summary from the document and the clock and expects the conversation's lock to
 * be held. Loading takes no lock and parses the envelope back. Listing walks the chats folder,
 * loads each document and filters it by the query before sorting.
 */
#include "store/saved_conversations.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "store/chat_files.h"
#include "store/filelock.h"
#include "store/filestore.h"
#include "util/path.h"
#include "util/text.h"
#include "util/time_text.h"

namespace quirevo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDocumentName = "conversation.json";

// The lock lasts as long as the returned object, so callers keep it in a local variable until
// their write or removal is finished.
Result<ExclusiveLock> LockConversation(const DataPaths& paths, const std::string& id) {
  return ExclusiveLock::Acquire(ChatLockPath(paths, id));
}

// A missing title or one that is not a string gives an empty title, not an error.
std::string TitleOf(const Json& conversation) {
  auto title = conversation.find("title");
  return title != conversation.end() && title->is_string() ? title->get<std::string>() : "";
}

// The stored form: the summary's fields first (so a reader sees what it is), then the document.
Json Envelope(const SavedSummary& summary, Json conversation) {
  return Json{{"id", summary.id},
              {"title", summary.title},
              {"updated_at", summary.updated_at},
              {"updated_ms", summary.updated_ms},
              {"conversation", std::move(conversation)}};
}

Result<SavedConversation> ParseEnvelope(const std::string& text) {
  auto root = ParseJSON(text);
  if (!root) return Wrap("parse conversation", root.error());
  if (!root->is_object()) return Fail("parse conversation: not a JSON object");
  SavedConversation out;
  JsonFields fields(*root);
  QUIREVO_TRY(fields.String("id", out.summary.id));
  QUIREVO_TRY(fields.String("title", out.summary.title));
  QUIREVO_TRY(fields.String("updated_at", out.summary.updated_at));
  QUIREVO_TRY(fields.Int("updated_ms", out.summary.updated_ms));
  // The inner document must be an object, as SaveConversation demands, because the title and
  // message lookups work on its members.
  auto doc = root->find("conversation");
  if (doc == root->end() || !doc->is_object()) {
    return Fail("parse conversation: no conversation object");
  }
  out.conversation = std::move(*doc);
  return out;
}

// Writes the document with a new update time, the lock already held.
Result<SavedSummary> WriteLocked(const DataPaths& paths, const std::string& id, Json conversation) {
  // One clock reading feeds both time fields, so the text and the milliseconds name the same
  // moment; 1.5 seconds after the epoch gives 1500.
  auto now = std::chrono::system_clock::now();
  // The title is taken here, before the document is moved into the envelope below.
  SavedSummary summary{
      id, TitleOf(conversation), Rfc3339Local(now),
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()};
  Status written = WriteFile(SavedConversationPath(paths, id),
                             WriteJSONIndent(Envelope(summary, std::move(conversation))));
  if (!written) return Wrap("save conversation", written.error());
  return summary;
}

// The text the search looks in: a message's content as a string, or the text parts of a list.
void AppendMessageText(const Json& message, std::string& out) {
  if (!message.is_object()) return;
  auto content = message.find("content");
  if (content == message.end()) return;
  if (content->is_string()) {
    out += content->get_ref<const std::string&>();
    // The line break keeps neighbouring texts apart: parts "foo" and "bar" become "foo\nbar\n", in
    // which the word "foobar" is not found.
    out += '\n';
  } else if (content->is_array()) {
    for (const Json& part : *content) {
      // A part that is not an object yields its own end iterator, so the next test skips it just
      // like an object without "text".
      auto text = part.is_object() ? part.find("text") : part.end();
      if (text != part.end() && text->is_string()) {
        out += text->get_ref<const std::string&>();
        out += '\n';
      }
    }
  }
}

}  // namespace

std::string SavedConversationPath(const DataPaths& paths, const std::string& conversation_id) {
  return JoinPath({paths.ChatsDir, conversation_id, kDocumentName});
}

bool HasSavedConversation(const DataPaths& paths, const std::string& conversation_id) {
  // The id is checked first, so an invalid one is never made into a path.
  return ValidateConversationID(conversation_id) &&
         PathExists(SavedConversationPath(paths, conversation_id));
}

Result<SavedSummary> SaveConversation(const DataPaths& paths, const std::string& conversation_id,
                                      Json conversation) {
  QUIREVO_TRY(ValidateConversationID(conversation_id));
  if (!conversation.is_object()) {
    return Fail("the conversation must be a JSON object", ErrorKind::kInvalidInput);
  }
  // The input checks come before the lock, so a refused request neither waits for it nor holds it.
  auto lock = QUIREVO_TRY(LockConversation(paths, conversation_id));
  return WriteLocked(paths, conversation_id, std::move(conversation));
}

Result<SavedConversation> LoadConversation(const DataPaths& paths,
                                           const std::string& conversation_id) {
  QUIREVO_TRY(ValidateConversationID(conversation_id));
  auto text = ReadWholeFile(SavedConversationPath(paths, conversation_id));
  if (!text) {
    if (text.error().kind == ErrorKind::kNotFound) {
      return Fail("no saved conversation", ErrorKind::kNotFound);
    }
    return Wrap("read conversation", text.error());
  }
  auto saved = QUIREVO_TRY(ParseEnvelope(*text));
  // The folder names the conversation, whatever an edited document says.
  saved.summary.id = conversation_id;
  return saved;
}

Result<SavedSummary> RenameConversation(const DataPaths& paths, const std::string& conversation_id,
                                        const std::string& title) {
  QUIREVO_TRY(ValidateConversationID(conversation_id));
  auto lock = QUIREVO_TRY(LockConversation(paths, conversation_id));
  // Loading under the lock keeps a save by another caller from slipping in between this read and
  // the write, which would then overwrite it with the older document.
  auto saved = QUIREVO_TRY(LoadConversation(paths, conversation_id));
  // The title is changed in the document because WriteLocked takes the listed title from there.
  // The write also sets a new update time, so a renamed conversation moves up in the list.
  saved.conversation["title"] = title;
  return WriteLocked(paths, conversation_id, std::move(saved.conversation));
}

Result<bool> DeleteConversation(const DataPaths& paths, const std::string& conversation_id) {
  QUIREVO_TRY(ValidateConversationID(conversation_id));
  std::string folder = JoinPath({paths.ChatsDir, conversation_id});
  // An absent folder is answered without taking the lock.
  if (!PathExists(folder)) return false;
  auto lock = QUIREVO_TRY(LockConversation(paths, conversation_id));
  std::error_code ec;
  auto removed = fs::remove_all(folder, ec);
  if (ec) return Failf(ErrorKind::kIO, "delete conversation: {}", ec.message());
  // The count is zero when another caller removed the folder while this one waited for the lock,
  // and that too is reported as nothing deleted.
  return removed > 0;
}

// Joins the title and the message texts into one lower-case string and looks for each query word
// as a substring, so words may come from different places. Query "Red fox" matches a title "Foxes"
// with a message "a red door", since "foxes\na red door\n" contains both "red" and "fox".
bool ConversationMatches(const Json& conversation, const std::string& query) {
  std::vector<std::string> words = Fields(ToLower(query));
  if (words.empty()) return true;
  std::string text = TitleOf(conversation) + '\n';
  auto messages = conversation.find("messages");
  if (messages != conversation.end() && messages->is_array()) {
    for (const Json& m : *messages) AppendMessageText(m, text);
  }
  text = ToLower(text);
  return std::ranges::all_of(
      words, [&](const std::string& w) { return text.find(w) != std::string::npos; });
}

std::vector<SavedSummary> ListConversations(const DataPaths& paths, const std::string& query) {
  std::vector<SavedSummary> out;
  std::error_code ec;
  // A chats folder that cannot be opened gives an empty list, and an error while advancing ends
  // the walk with what was found so far.
  for (auto it = fs::directory_iterator(paths.ChatsDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string id = it->path().filename().string();
    // Entries whose name is not a valid id, and folders holding files but no saved document, are
    // passed over.
    if (!ValidateConversationID(id) || !HasSavedConversation(paths, id)) continue;
    auto saved = LoadConversation(paths, id);
    if (!saved || !ConversationMatches(saved->conversation, query)) continue;
    out.push_back(std::move(saved->summary));
  }
  // Equal times are ordered by id, so the result does not depend on the directory's order: c at
  // 3000, b at 2000 and a at 2000 come out as c, a, b.
  std::ranges::sort(out, [](const SavedSummary& a, const SavedSummary& b) {
    return a.updated_ms != b.updated_ms ? a.updated_ms > b.updated_ms : a.id < b.id;
  });
  return out;
}

}  // namespace quirevo
