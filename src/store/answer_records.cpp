/*
 * Turns an answer record into JSON and back, and keeps it as one file in the conversation's
 * folder. Saving checks the id, takes the conversation's lock and replaces the file; loading
 * checks the id, reads, parses and fills a record field by field. The field reader is tolerant, so
 * a damaged field costs just that field, while text that is not a JSON object is an error.
 */
#include "store/answer_records.h"

#include "store/chat_files.h"
#include "store/filelock.h"
#include "store/filestore.h"
#include "util/path.h"

namespace quirevo {
namespace {

constexpr const char* kRecordName = "answer.json";

std::string StringField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number stored with a fraction, such as 3.0, is not an integer here and reads as 0.
int64_t IntField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

Json ListField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : Json::array();
}

}  // namespace

Json AnswerRecordJson(const AnswerRecord& r) {
  return Json{
      {"answer_id", r.answer_id}, {"question", r.question},     {"state", r.state},
      {"step", r.step},           {"content", r.content},       {"reasoning", r.reasoning},
      {"sources", r.sources},     {"notices", r.notices},       {"usage", r.usage},
      {"error", r.error},         {"started_ms", r.started_ms}, {"updated_ms", r.updated_ms},
      {"version", r.version}};
}

AnswerRecord AnswerRecordFromJson(const Json& j) {
  AnswerRecord r;
  if (!j.is_object()) return r;
  r.answer_id = StringField(j, "answer_id");
  r.question = StringField(j, "question");
  // A missing or empty state leaves the default "preparing", so such a record counts as Running().
  if (std::string state = StringField(j, "state"); !state.empty()) r.state = state;
  r.step = StringField(j, "step");
  r.content = StringField(j, "content");
  r.reasoning = StringField(j, "reasoning");
  r.sources = ListField(j, "sources");
  r.notices = ListField(j, "notices");
  // Anything but an object leaves usage null, the same value as before a count has come.
  if (auto usage = j.find("usage"); usage != j.end() && usage->is_object()) r.usage = *usage;
  r.error = StringField(j, "error");
  r.started_ms = IntField(j, "started_ms");
  r.updated_ms = IntField(j, "updated_ms");
  r.version = IntField(j, "version");
  return r;
}

std::string AnswerRecordPath(const DataPaths& paths, const std::string& conversation_id) {
  return JoinPath({paths.ChatsDir, conversation_id, kRecordName});
}

Status SaveAnswerRecord(const DataPaths& paths, const std::string& conversation_id,
                        const AnswerRecord& record) {
  // The id becomes a folder name in the path, so it is checked before any path is built from it.
  QUIREVO_TRY(ValidateConversationID(conversation_id));
  // The lock keeps the write from racing the removal of the conversation's folder.
  auto lock = QUIREVO_TRY(ExclusiveLock::Acquire(ChatLockPath(paths, conversation_id)));
  Status written =
      WriteFile(AnswerRecordPath(paths, conversation_id), WriteJSON(AnswerRecordJson(record)));
  if (!written) return Wrap("save answer", written.error());
  return Ok();
}

Result<AnswerRecord> LoadAnswerRecord(const DataPaths& paths, const std::string& conversation_id) {
  QUIREVO_TRY(ValidateConversationID(conversation_id));
  // No lock is needed to read: the file is replaced whole, so this sees either the old or the new
  // record.
  auto text = ReadWholeFile(AnswerRecordPath(paths, conversation_id));
  if (!text) {
    // The kind is passed on so that a caller can tell a conversation without an answer from a
    // failed read.
    if (text.error().kind == ErrorKind::kNotFound) return Fail("no answer", ErrorKind::kNotFound);
    return Wrap("read answer", text.error());
  }
  auto root = ParseJSON(*text);
  if (!root) return Wrap("parse answer", root.error());
  // AnswerRecordFromJson would turn such a value into a default record that looks like an answer
  // still being prepared.
  if (!root->is_object()) return Fail("parse answer: not a JSON object");
  return AnswerRecordFromJson(*root);
}

}  // namespace quirevo
