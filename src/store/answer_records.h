// The record of a conversation's latest answer that the server writes on for the chat page even
// after the page went away: its text so far, reasoning, sources, notices, error and state. Kept
// as chats/<id>/answer.json, written whole through a temporary file under the conversation's
// lock, so a crash leaves the old or the new record. Safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "store/storage_paths.h"
#include "util/error.h"
#include "util/json.h"

namespace quirevo {

// Where an answer stands.
inline constexpr const char* kAnswerPreparing = "preparing";  // files indexed, passages found
inline constexpr const char* kAnswerWriting = "writing";      // the model's text arriving
inline constexpr const char* kAnswerDone = "done";
inline constexpr const char* kAnswerStopped = "stopped";  // stopped on request
inline constexpr const char* kAnswerFailed = "failed";    // ended by an error (see error)
// Read back for a record an ended process left unfinished.
inline constexpr const char* kAnswerInterrupted = "interrupted";

struct AnswerRecord {
  std::string answer_id;  // the page's own name for the answer
  std::string question;   // the last question it answers
  std::string state = kAnswerPreparing;
  std::string step;  // while preparing: "indexing 3 of 10", "retrieving"
  std::string content;
  std::string reasoning;
  Json sources = Json::array();  // [{path, id, start_byte, end_byte, ...}]
  Json notices = Json::array();  // [{path, reason}]
  Json usage;                    // the stream's token count, null until it comes
  std::string error;
  int64_t started_ms = 0;
  int64_t updated_ms = 0;
  int64_t version = 0;  // grows with every change

  // True while the answer is still being written.
  bool Running() const { return state == kAnswerPreparing || state == kAnswerWriting; }
};

Json AnswerRecordJson(const AnswerRecord& record);

// Reads a record back; fields missing or of another type keep their defaults.
AnswerRecord AnswerRecordFromJson(const Json& j);

// The file a conversation's answer record lies in.
std::string AnswerRecordPath(const DataPaths& paths, const std::string& conversation_id);

// Saves the record as the conversation's latest answer. Fails with "invalid conversation id
// {quoted}", the lock's errors or "save answer: {}".
[[nodiscard]] Status SaveAnswerRecord(const DataPaths& paths, const std::string& conversation_id,
                                      const AnswerRecord& record);

// Reads the conversation's latest answer record as saved. A record this process is not writing
// may say it is still running: the caller knows. Fails with kind kNotFound ("no answer") when
// there is none, else "read answer: {}" or "parse answer: {}".
[[nodiscard]] Result<AnswerRecord> LoadAnswerRecord(const DataPaths& paths,
                                                    const std::string& conversation_id);

}  // namespace quirevo
