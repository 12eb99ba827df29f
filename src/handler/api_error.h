// Error answers of the API: every failure a client of /v1/ or /api/ sees is the JSON error body
// of model/api_error.h with its status. Used by the handlers and the server's own refusals.
#pragma once

#include <httplib.h>

#include <string_view>

#include "model/api_error.h"
#include "util/error.h"

namespace quirevo {

// Answers with status and {"error": {...}} as application/json; the type follows the status and
// an empty code is written as null.
void ErrorReply(httplib::Response& res, int status, std::string_view message,
                std::string_view code = {});

// Answers with the error's own status (500 when it has none) and message, and passes a
// Retry-After it carries on to the client.
void ErrorReply(httplib::Response& res, const Error& error, std::string_view code = {});

}  // namespace quirevo
