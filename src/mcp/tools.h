// The tools Quirevo offers agents over the Model Context Protocol: their names, input and output
// JSON Schemas, and their calls (search_files, read_passage, list_library, index_paths), each
// answered with a structured result and the same as text. Stateless; safe on any thread.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "service/chat_service.h"
#include "util/error.h"
#include "util/json.h"

namespace quirevo::mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kRequestCancelled = -32800;

// A failure the client is told of as a JSON-RPC error rather than as a tool's failed result.
struct RpcError {
  int code = kInternalError;
  std::string message;
};

// Told how far a call is: progress rises with each call, total when known. Called from indexing
// workers at once: implementations lock.
using ProgressReport =
    std::function<void(double progress, double total, const std::string& message)>;

// The tools/list result's "tools": every tool with its schemas.
Json ToolList();

// Runs a tool: the CallToolResult (a failure of the work is a result with isError), or an
// RpcError for an unknown tool or arguments that break its input schema, or kRequestCancelled
// once stop is requested. progress may be empty.
std::expected<Json, RpcError> CallTool(const ChatService& service, const std::string& name,
                                       const Json& arguments, const std::stop_token& stop,
                                       const ProgressReport& progress);

}  // namespace quirevo::mcp
