// The model list endpoints: /v1/models and /models list the configured model, and
// /v1/models/{id} answers that model or a JSON 404.
#pragma once

#include <string>

#include "handler/http_reply.h"

namespace quirevo {

// Returns the handler for the configured model; the list answers every method the same way.
HttpHandler ModelsHandler(std::string model);

// Answers an API path that does not exist with a JSON 404.
HttpHandler UnknownApiHandler();

}  // namespace quirevo
