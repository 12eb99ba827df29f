#include "handler/answer_routes.h"

#include <charconv>
#include <string>
#include <string_view>

#include "handler/api_error.h"
#include "util/text.h"

namespace quirevo {
namespace {

constexpr std::string_view kPrefix = "/api/conversations/";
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
  if (!req.has_param("after")) return std::nullopt;
  std::string text = req.get_param_value("after");
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void ServeAnswer(KeptAnswers& answers, const std::string& id, const httplib::Request& req,
                 httplib::Response& res) {
  if (auto after = AfterVersion(req)) {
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

}  // namespace

bool ServeKeptAnswers(KeptAnswers& answers, const httplib::Request& req, httplib::Response& res) {
  std::string_view path = req.path;
  if (!path.starts_with(kPrefix)) return false;
  std::string_view rest = path.substr(kPrefix.size());
  size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) {
    // A deleted conversation's answer stops too; the deletion itself is answered elsewhere.
    if (req.method == "DELETE" && ValidateConversationID(rest)) answers.Stop(std::string(rest));
    return false;
  }
  std::string_view action = rest.substr(slash + 1);
  if (action != "answer" && action != "stop") return false;
  std::string id(rest.substr(0, slash));
  if (!ValidateConversationID(id)) {
    Refuse(res, 400, fmt::format("invalid conversation id {}", Quote(id)));
    return true;
  }
  bool read = req.method == "GET" || req.method == "HEAD";
  if (action == "answer" && read) {
    ServeAnswer(answers, id, req, res);
  } else if (action == "stop" && req.method == "POST") {
    Reply(res, Json{{"stopped", answers.Stop(id)}});
  } else {
    Refuse(res, 405, "method not allowed");
  }
  return true;
}

}  // namespace quirevo
