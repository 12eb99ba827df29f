// The one error body of the API, in the shape OpenAI clients parse:
// {"error": {"message": ..., "type": ..., "code": ...}}. Answers with a status and streamed
// error events both carry it, so every client library raises it as an error. Pure functions.
#pragma once

#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace quirevo {

// The error type clients switch on for a status: "invalid_request_error" (400, 404, 405, 413,
// 422, 431), "authentication_error" (401), "permission_error" (403), "rate_limit_error" (429),
// "upstream_error" (502, 504) and "server_error" otherwise.
std::string_view ApiErrorType(int status);

// Builds the error body; an empty code is written as null.
Json ApiErrorBody(std::string_view message, std::string_view type, std::string_view code = {});

// The status an API answer about this error carries: its own, or 500 when it has none.
int ApiErrorStatus(const Error& error);

// The body for an error value: its message, the type of its status and the code.
Json ApiErrorBody(const Error& error, std::string_view code = {});

}  // namespace quirevo
