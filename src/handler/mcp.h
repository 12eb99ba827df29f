// The Model Context Protocol over HTTP at /mcp (the streamable HTTP transport): POST carries one
// JSON-RPC message and is answered with JSON, or with an event stream when a tool call asks for
// progress; DELETE ends a session; GET offers no stream of the server's own (405). Sessions are
// named by the Mcp-Session-Id header given at initialize. Access rules are the API's (checked
// before the handler). Shared read-only by all request threads.
#pragma once

#include <memory>

#include "handler/http_reply.h"
#include "service/chat_service.h"

namespace quirevo {

// Returns the /mcp handler. With a watcher, a call's work stops when its client goes away.
HttpHandler McpHandler(std::shared_ptr<const ChatService> service, ClientWatcher watcher = {},
                       ResponseWrites writes = {});

}  // namespace quirevo
