// The model list endpoint (/v1/models and /models): a fixed one-entry list.
#pragma once

#include "handler/http_reply.h"

namespace quirevo {

// Returns the handler; it answers every method the same way.
HttpHandler ModelsHandler();

}  // namespace quirevo
