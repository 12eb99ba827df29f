// The server's one table of paths: which endpoint answers a request path, and the handlers that
// main wires to them. The table is fixed; Routes is built once at start and read-only after.
#pragma once

#include <string_view>

#include "handler/http_reply.h"

namespace quirevo {

enum class Endpoint {
  kChat,        // /v1/chat/completions and /chat/completions
  kModels,      // /v1/models, /models and /v1/models/{id}
  kPageApi,     // the chat page's /api/ endpoints
  kMcp,         // /mcp: the Model Context Protocol for agents
  kUnknownApi,  // every other /v1/ path: a JSON 404, never the page
  kPage,        // the page's static files, every other path
};

// The endpoint for a cleaned request path.
Endpoint EndpointOf(std::string_view path);

// True for every endpoint of the JSON API (all but the page's files): the access token and the
// origin are checked there, and errors are JSON.
inline bool IsApiEndpoint(Endpoint endpoint) { return endpoint != Endpoint::kPage; }

struct Routes {
  HttpHandler chat;
  HttpHandler models;
  HttpHandler page_api;
  HttpHandler mcp;
  HttpHandler unknown_api;
  HttpHandler page;

  const HttpHandler& For(Endpoint endpoint) const;
};

}  // namespace quirevo
