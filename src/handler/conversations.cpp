/*
 * Answers the HTTP requests that list, save, rename, read, export and delete stored conversations,
 * as thin steps between httplib and the Store. A request for one conversation passes the id check
 * first, and a request with a body then passes the JSON check; a check that fails has already
 * written its refusal, so the caller just returns. Store errors are turned into statuses in one
 * place, and successful answers leave either as compact JSON or as an indented download. Nothing
 * is kept here between requests.
 */
#include "handler/conversations.h"

#include <string>
#include <string_view>

#include "handler/api_error.h"
#include "store/saved_conversations.h"
#include "store/store.h"
#include "util/json.h"
#include "util/text.h"

namespace quirevo {
namespace {

// Written with version 1 into the export of the whole list; the export of a single conversation
// carries neither.
constexpr const char* kExportFormat = "quirevo-conversations";

void Reply(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(WriteJSON(body) + "\n", "application/json");
}

void Refuse(httplib::Response& res, int status, std::string_view message) {
  res.set_header("Cache-Control", "no-store");
  ErrorReply(res, status, message);
}

// A store failure as the client sees it: a refused id or document is the client's mistake, a
// missing conversation is 404, anything else the server's.
void RefuseError(httplib::Response& res, const Error& error) {
  Refuse(res, ApiErrorStatus(error), error.message);
}

Json SummaryJson(const SavedSummary& s) {
  return Json{
      {"id", s.id}, {"title", s.title}, {"updated_at", s.updated_at}, {"updated_ms", s.updated_ms}};
}

// A download's file name: the id's letters, digits, dots and dashes, the rest as "_".
std::string DownloadName(const std::string& id) {
  std::string name = "conversation-";
  for (char c : id) {
    // What remains can stand between the quotes of the Content-Disposition header unescaped. The
    // id "trip 1/b" gives "conversation-trip_1_b.json"; a multi-byte character becomes one "_" per
    // byte, and different ids may share a name.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.';
    name += plain ? c : '_';
  }
  return name + ".json";
}

// The name goes into the header as it is, so callers must pass one without quotes or line breaks.
void Download(httplib::Response& res, const Json& body, const std::string& name) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.set_content(WriteJSONIndent(body) + "\n", "application/json");
}

bool IsJsonBody(const httplib::Request& req) {
  std::string type = ToLower(req.get_header_value("Content-Type"));
  // Parameters after the semicolon don't count: "Application/JSON; charset=utf-8" is accepted.
  // Without a semicolon, find gives npos and substr keeps the whole value.
  return TrimSpace(std::string_view(type).substr(0, type.find(';'))) == "application/json";
}

// The body as a JSON object, or an answer saying why it is not one (then nothing).
std::optional<Json> JsonObjectBody(const httplib::Request& req, httplib::Response& res) {
  if (!IsJsonBody(req)) {
    Refuse(res, 415, "the body must be JSON (Content-Type: application/json)");
    return std::nullopt;
  }
  auto body = ParseJSON(req.body);
  // Valid JSON of another kind, such as a list or a bare string, gets the same 400 as text that
  // does not parse.
  if (!body || !body->is_object()) {
    Refuse(res, 400, "the body must be a JSON object");
    return std::nullopt;
  }
  return std::move(*body);
}

}  // namespace

bool ConversationIdAccepted(const std::string& id, httplib::Response& res) {
  if (ValidateConversationID(id)) return true;
  Refuse(res, 400, fmt::format("invalid conversation id {}", Quote(id)));
  return false;
}

void RefuseConversationMethod(const std::string& id, httplib::Response& res) {
  if (!ConversationIdAccepted(id, res)) return;
  Refuse(res, 405, "method not allowed");
}

void ServeConversationList(const Store& store, const httplib::Request& req,
                           httplib::Response& res) {
  // The export covers the whole store: a search given in the same request is not applied.
  if (req.get_param_value("export") == "1") {
    Json all = Json::array();
    for (const SavedSummary& s : store.ListConversations()) {
      auto saved = store.LoadConversation(s.id);
      // A conversation that cannot be loaded, for instance because another request deleted it
      // after the listing, is left out and the export goes on.
      if (!saved) continue;
      Json one = SummaryJson(s);
      one["conversation"] = std::move(saved->conversation);
      all.push_back(std::move(one));
    }
    Download(res, Json{{"format", kExportFormat}, {"version", 1}, {"conversations", all}},
             "quirevo-conversations.json");
    return;
  }
  Json list = Json::array();
  for (const SavedSummary& s : store.ListConversations(req.get_param_value("q"))) {
    list.push_back(SummaryJson(s));
  }
  Reply(res, Json{{"conversations", std::move(list)}});
}

void ServeConversationSave(const Store& store, int64_t max_bytes, const std::string& id,
                           const httplib::Request& req, httplib::Response& res) {
  if (!ConversationIdAccepted(id, res)) return;
  // Checked before parsing, so a body that is too large costs no parse; one of exactly max_bytes
  // still passes. The cast keeps the comparison signed: against an unsigned size, a negative limit
  // would turn into a huge one.
  if (static_cast<int64_t>(req.body.size()) > max_bytes) {
    Refuse(res, 413,
           fmt::format("conversation too large: {} bytes, limit {} (CONVERSATION_MAX_BYTES)",
                       req.body.size(), max_bytes));
    return;
  }
  auto body = JsonObjectBody(req, res);
  if (!body) return;
  auto saved = store.SaveConversation(id, std::move(*body));
  if (!saved) return RefuseError(res, saved.error());
  Reply(res, SummaryJson(*saved));
}

void ServeConversationRename(const Store& store, const std::string& id, const httplib::Request& req,
                             httplib::Response& res) {
  if (!ConversationIdAccepted(id, res)) return;
  auto body = JsonObjectBody(req, res);
  if (!body) return;
  auto title = body->find("title");
  // The order matters: the iterator may be read only when the key was found, and get_ref throws
  // for a value that is not a string. A title of blanks alone is refused, and "  Trip  " is stored
  // as "Trip".
  if (title == body->end() || !title->is_string() ||
      TrimSpace(title->get_ref<const std::string&>()).empty()) {
    Refuse(res, 400, "the body must be {\"title\": \"...\"} with a title that is not empty");
    return;
  }
  auto renamed =
      store.RenameConversation(id, std::string(TrimSpace(title->get_ref<const std::string&>())));
  if (!renamed) return RefuseError(res, renamed.error());
  Reply(res, SummaryJson(*renamed));
}

void ServeConversationDocument(const Store& store, const std::string& id, bool download,
                               httplib::Response& res) {
  if (!ConversationIdAccepted(id, res)) return;
  auto saved = store.LoadConversation(id);
  if (!saved) return RefuseError(res, saved.error());
  Json body = SummaryJson(saved->summary);
  // The document is nested under its own key, so its fields cannot collide with the summary's id,
  // title or times.
  body["conversation"] = std::move(saved->conversation);
  if (download) {
    Download(res, body, DownloadName(id));
  } else {
    Reply(res, body);
  }
}

void ServeConversationDelete(const Store& store, KeptAnswers* answers, const std::string& id,
                             httplib::Response& res) {
  if (!ConversationIdAccepted(id, res)) return;
  // A deleted conversation's running answer stops too.
  if (answers != nullptr) answers->Stop(id);
  auto deleted = store.DeleteConversation(id);
  if (!deleted) return RefuseError(res, deleted.error());
  // Two outcomes are told apart: a failed result is a store error, while a successful result
  // holding false means there was nothing to delete.
  if (!*deleted) return Refuse(res, 404, "no such conversation");
  Reply(res, Json{{"id", id}, {"deleted", true}});
}

}  // namespace quirevo
