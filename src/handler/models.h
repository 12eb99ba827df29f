// The model list endpoints: /v1/models and /models list the configured model first, then the
// models the upstream service lists; /v1/models/{id} answers one of them or a JSON 404.
#pragma once

#include <memory>
#include <string>

#include "handler/http_reply.h"

namespace quirevo {

class ModelCatalog;

// Returns the handler for the configured model and the upstream's list (none when catalog is
// null); the list answers every method the same way.
HttpHandler ModelsHandler(std::string model, std::shared_ptr<ModelCatalog> catalog);

// Answers an API path that does not exist with a JSON 404.
HttpHandler UnknownApiHandler();

}  // namespace quirevo
