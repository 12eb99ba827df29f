/*
 * Answers requests that read or stop a conversation's kept answer. Both routes check the id first
 * and return at once when it is refused, since the check has then already written the reply. A
 * read may first wait on the live answer, then takes the latest record from the same KeptAnswers
 * and adds whether it is running.
 */
#include "handler/answer_routes.h"

#include <charconv>
#include <string>
#include <string_view>

#include "handler/api_error.h"
#include "handler/conversations.h"
#include "util/text.h"

namespace quirevo {
namespace {

constexpr auto kLongestPoll = std::chrono::seconds(20);

void Reply(httplib::Response& res, const Json& body) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(WriteJSON(body) + "\n", "application/json");
}

void Refuse(httplib::Response& res, int status, std::string_view message) {
  res.set_header("Cache-Control", "no-store");
  ErrorReply(res, status, message);
}

// The version a follower has seen, or none when it asks for the record as it stands.
std::optional<int64_t> AfterVersion(const httplib::Request& req) {
  // Anything but a whole integer, such as "7x" or an empty value, counts as if after were absent,
  // so the record is sent without waiting.
  if (!req.has_param("after")) return std::nullopt;
  std::string text = req.get_param_value("after");
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void ServeLatestAnswer(KeptAnswers& answers, const std::string& id, const httplib::Request& req,
                       httplib::Response& res) {
  if (!ConversationIdAccepted(id, res)) return;
  if (auto after = AfterVersion(req)) {
    // With no live answer there is nothing to wait for. The record is fetched only after the wait,
    // so the reply carries the change that ended it.
    if (auto live = answers.Find(id)) live->WaitForChange(*after, kLongestPoll);
  }
  auto record = answers.Latest(id);
  if (!record) {
    return Refuse(res, ApiErrorStatus(record.error()), record.error().message);
  }
  Json body = AnswerRecordJson(*record);
  body["running"] = record->Running();
  Reply(res, body);
}

void ServeAnswerStop(KeptAnswers& answers, const std::string& id, httplib::Response& res) {
  if (!ConversationIdAccepted(id, res)) return;
  Reply(res, Json{{"stopped", answers.Stop(id)}});
}

}  // namespace quirevo
