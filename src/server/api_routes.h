// The chat page's /api/ routes in the server's route table: each endpoint under /api/ with its
// methods, its path pattern (the conversation's id as a parameter) and its handler, each behind
// the API's cross-origin headers and request log line. Called once at start.
#pragma once

#include "handler/api.h"
#include "server/routes.h"
#include "server/security.h"

namespace quirevo {

// Adds every /api/ route to routes, in the order they are matched, ending with the answer to
// every other path under /api/ (404 for a read, 405 for any other method).
void AddPageApiRoutes(Routes& routes, const PageApiServices& api, const AccessPolicy& policy);

}  // namespace quirevo
