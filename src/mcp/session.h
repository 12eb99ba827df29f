// One client's conversation in the Model Context Protocol (JSON-RPC 2.0): the initialize
// handshake with version negotiation, ping, tools/list, tools/call with progress notifications,
// and cancellation of calls in flight (notifications/cancelled). Transport-neutral: the HTTP
// handler and the standard-input loop hand it one message at a time. Thread-safe: calls run on
// several threads at once while a cancellation arrives on another.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "service/chat_service.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace quirevo::mcp {

// The protocol revision this server speaks best, and every one it accepts.
inline constexpr const char* kLatestProtocolVersion = "2025-11-25";
bool IsSupportedProtocolVersion(std::string_view version);

// Sends a message (a notification) to the client while a request runs. Called from several
// threads: implementations lock.
using Emit = std::function<void(const Json& message)>;

// What a message is, read before it is handled (the HTTP transport answers by kind).
enum class MessageKind { kRequest, kNotification, kResponse, kInvalid };
MessageKind KindOf(const Json& message);

// True when the message is a tools/call that asks for progress (params._meta.progressToken).
bool WantsProgress(const Json& message);

// The JSON-RPC error response for id.
Json ErrorResponse(const Json& id, int code, const std::string& message);

class Session {
 public:
  explicit Session(std::shared_ptr<const ChatService> service) : service_(std::move(service)) {}

  // Handles one message. Returns the response of a request; nothing for a notification, a
  // client's response, or a call cancelled by the client (which expects no answer). emit sends
  // the call's progress notifications; stop ends the call's work (its transport went away).
  std::optional<Json> Handle(const Json& message, const Emit& emit, const std::stop_token& stop);

  // The protocol version agreed at initialize ("" before it).
  std::string protocol_version() const;

 private:
  Json Initialize(const Json& params);
  std::optional<Json> CallTool(const Json& id, const Json& params, const Emit& emit,
                               const std::stop_token& stop);
  void Cancel(const Json& params);

  std::shared_ptr<const ChatService> service_;
  mutable Mutex mutex_;
  std::string version_ GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<std::stop_source>> calls_ GUARDED_BY(mutex_);
};

}  // namespace quirevo::mcp
