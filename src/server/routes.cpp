#include "server/routes.h"

namespace quirevo {

Endpoint EndpointOf(std::string_view path) {
  if (path == "/v1/chat/completions" || path == "/chat/completions") return Endpoint::kChat;
  if (path == "/v1/models" || path == "/models" || path.starts_with("/v1/models/")) {
    return Endpoint::kModels;
  }
  if (path.starts_with("/api/")) return Endpoint::kPageApi;
  if (path == "/mcp") return Endpoint::kMcp;
  if (path.starts_with("/v1/")) return Endpoint::kUnknownApi;
  return Endpoint::kPage;
}

const HttpHandler& Routes::For(Endpoint endpoint) const {
  switch (endpoint) {
    case Endpoint::kChat: return chat;
    case Endpoint::kModels: return models;
    case Endpoint::kPageApi: return page_api;
    case Endpoint::kMcp: return mcp;
    case Endpoint::kUnknownApi: return unknown_api;
    case Endpoint::kPage: break;
  }
  return page;
}

}  // namespace quirevo
