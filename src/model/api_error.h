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

// The status of an answer to a client that closed its request before it was answered (no client
// sees it; the log and the access records do).
inline constexpr int kStatusClientGone = 499;

// The status an API answer about this error carries; the one place an error's kind becomes an
// HTTP status. A refusal of the model server for the request's own fault (a 4xx it answered)
// passes on with the status it came with, so a client sees the model server's own 401, 404 or
// 429. Otherwise by kind: invalid input 400, unauthenticated 401, not found 404, resource
// exhausted 429, cancelled kStatusClientGone, a failing or unreachable model server 502, a time-out
// 504, and 500 for the rest (the server's own files refused to it are its failure, not the
// client's).
int ApiErrorStatus(const Error& error);

// The body for an error value: its message, the type of its status and the code.
Json ApiErrorBody(const Error& error, std::string_view code = {});

}  // namespace quirevo
