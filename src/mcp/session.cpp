/*
 * Sorts each incoming JSON-RPC message into a kind, answers the requests and lets notifications
 * and responses pass without a reply. Handle is the way in: it classifies with KindOf, then goes
 * on to the handshake, the tool list, a tool call or a cancellation. CallTool and Cancel meet in
 * calls_, where a running call leaves its stop source under the request's id. mutex_ covers that
 * map and the agreed version, and is not held while a tool runs, so a cancellation can get in.
 */
#include "mcp/session.h"

#include <array>

#include "mcp/tools.h"
#include "util/log.h"

#ifndef QUIREVO_VERSION
#define QUIREVO_VERSION "unknown"
#endif

namespace quirevo::mcp {
namespace {

// kLatestProtocolVersion must stay in this list, because Initialize falls back on it when the
// client's version is not found here. The order does not matter to the lookup.
constexpr std::array<std::string_view, 4> kSupportedVersions = {"2025-11-25", "2025-06-18",
                                                                "2025-03-26", "2024-11-05"};

constexpr const char* kInstructions =
    "Quirevo searches the user's own files. Call search_files with the question and the files or "
    "folders it is about (absolute paths; none for everything indexed), then read_passage for "
    "more of a file. list_library shows what is indexed; index_paths indexes new folders ahead "
    "of questions.";

Json Response(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Missing params, or params given as an array, read as an empty object, so handlers can search the
// result without a type check. It may point into message, which must outlive it.
const Json& ParamsOf(const Json& message) {
  static const Json kEmpty = Json::object();
  auto it = message.find("params");
  return it != message.end() && it->is_object() ? *it : kEmpty;
}

// A request id as a map key: 7 and "7" are different ids.
std::string IdKey(const Json& id) { return id.dump(); }

}  // namespace

bool IsSupportedProtocolVersion(std::string_view version) {
  for (std::string_view v : kSupportedVersions) {
    if (v == version) return true;
  }
  return false;
}

MessageKind KindOf(const Json& message) {
  if (!message.is_object() || message.value("jsonrpc", Json()) != "2.0") {
    return MessageKind::kInvalid;
  }
  auto method = message.find("method");
  if (method != message.end()) {
    if (!method->is_string()) return MessageKind::kInvalid;
    auto id = message.find("id");
    if (id == message.end()) return MessageKind::kNotification;
    // A null or fractional id makes the message invalid, not a notification: id 7 or "7" is a
    // request, id 7.5 is not.
    return id->is_string() || id->is_number_integer() ? MessageKind::kRequest
                                                      : MessageKind::kInvalid;
  }
  if (message.contains("id") && (message.contains("result") || message.contains("error"))) {
    return MessageKind::kResponse;
  }
  return MessageKind::kInvalid;
}

namespace {

// The token a request's progress notifications carry, when it asks for them.
std::optional<Json> ProgressTokenOf(const Json& params) {
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number_integer())) {
    return std::nullopt;
  }
  return *token;
}

}  // namespace

bool WantsProgress(const Json& message) {
  // KindOf runs first: a request is known to be an object with a string method, so method can be
  // read without a lookup check.
  if (KindOf(message) != MessageKind::kRequest || message["method"] != "tools/call") return false;
  return ProgressTokenOf(ParamsOf(message)).has_value();
}

Json ErrorResponse(const Json& id, int code, const std::string& message) {
  return Json{
      {"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

std::string Session::protocol_version() const {
  MutexLock lock(mutex_);
  return version_;
}

Json Session::Initialize(const Json& params) {
  // The client's revision when this server speaks it, else the newest this server speaks: the
  // client then decides whether it can go on.
  std::string asked = params.value("protocolVersion", Json()).is_string()
                          ? params["protocolVersion"].get<std::string>()
                          : "";
  // Asked for 2024-11-05, the server agrees to 2024-11-05; asked for 2023-01-01, or for something
  // that is not a string, it offers 2025-11-25.
  std::string agreed = IsSupportedProtocolVersion(asked) ? asked : kLatestProtocolVersion;
  {
    MutexLock lock(mutex_);
    version_ = agreed;
  }
  return Json{
      {"protocolVersion", agreed},
      {"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
      {"serverInfo", Json{{"name", "quirevo"}, {"title", "Quirevo"}, {"version", QUIREVO_VERSION}}},
      {"instructions", kInstructions}};
}

void Session::Cancel(const Json& params) {
  auto id = params.find("requestId");
  if (id == params.end()) return;
  MutexLock lock(mutex_);
  auto call = calls_.find(IdKey(*id));
  if (call == calls_.end()) return;  // finished already, or never known: nothing to stop
  Logf("[MCP] call {} cancelled by the client", IdKey(*id));
  // Only asks the call to stop; CallTool takes the entry out when the work returns. Stop callbacks
  // on the call's token run here with mutex_ held, so they must not lock it.
  call->second->request_stop();
}

std::optional<Json> Session::CallTool(const Json& id, const Json& params, const Emit& emit,
                                      const std::stop_token& stop) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    return ErrorResponse(id, kInvalidParams, "tools/call needs the tool's name");
  }
  Json arguments = params.value("arguments", Json::object());
  auto own = std::make_shared<std::stop_source>();
  // The transport's stop and a client's cancellation both trip own, so the tool watches one token.
  // If stop was already requested, the callback runs at once and the call starts out stopped.
  std::stop_callback transport_gone(stop, [own] { own->request_stop(); });
  {
    MutexLock lock(mutex_);
    // Registered before the work starts, so that a cancellation arriving during it finds the call.
    calls_[IdKey(id)] = own;
  }
  ProgressReport progress;
  // Without a token or an emit, progress stays an empty function, which ProgressRelay in tools.cpp
  // tests for before reporting.
  if (auto token = ProgressTokenOf(params); token && emit) {
    progress = [emit, token = *token](double done, double total, const std::string& message) {
      emit(Json{{"jsonrpc", "2.0"},
                {"method", "notifications/progress"},
                {"params", Json{{"progressToken", token},
                                {"progress", done},
                                {"total", total},
                                {"message", message}}}});
    };
  }
  auto result =
      mcp::CallTool(*service_, name->get<std::string>(), arguments, own->get_token(), progress);
  {
    MutexLock lock(mutex_);
    calls_.erase(IdKey(id));
  }
  if (result) return Response(id, std::move(*result));
  // A call the client cancelled gets no answer: the client has stopped waiting for one.
  if (result.error().code == kRequestCancelled && !stop.stop_requested()) return std::nullopt;
  return ErrorResponse(id, result.error().code, result.error().message);
}

std::optional<Json> Session::Handle(const Json& message, const Emit& emit,
                                    const std::stop_token& stop) {
  MessageKind kind = KindOf(message);
  if (kind == MessageKind::kInvalid) {
    Json id = message.is_object() ? message.value("id", Json()) : Json();
    // An array, or an object with id 1.5, is answered under a null id; a usable id is kept so the
    // client can match the error to its request.
    if (!id.is_string() && !id.is_number_integer()) id = nullptr;
    return ErrorResponse(id, kInvalidRequest, "not a JSON-RPC 2.0 message");
  }
  if (kind == MessageKind::kResponse) return std::nullopt;  // this server asks the client nothing
  const std::string method = message["method"].get<std::string>();
  const Json& params = ParamsOf(message);
  if (kind == MessageKind::kNotification) {
    if (method == "notifications/cancelled") Cancel(params);
    return std::nullopt;
  }
  const Json& id = message["id"];
  try {
    if (method == "initialize") return Response(id, Initialize(params));
    if (method == "ping") return Response(id, Json::object());
    if (method == "tools/list") return Response(id, Json{{"tools", ToolList()}});
    if (method == "tools/call") return CallTool(id, params, emit, stop);
  } catch (const std::exception& e) {
    // Whatever a call throws ends that call alone, never the session or the process.
    Logf("[MCP] {} failed: {}", method, e.what());
    return ErrorResponse(id, kInternalError, "internal error");
  }
  return ErrorResponse(id, kMethodNotFound, "method not found: " + method);
}

}  // namespace quirevo::mcp
