/*
 * Turns a failure into an HTTP status and a JSON error body. For an Error value the steps chain:
 * ApiErrorStatus picks the status, ApiErrorType names the type for it, and the three-string
 * ApiErrorBody builds the object, so the type in the body follows from the same status the answer
 * carries.
 */
#include "model/api_error.h"

namespace quirevo {

std::string_view ApiErrorType(int status) {
  switch (status) {
    case 400:
    case 404:
    case 405:
    case 413:
    case 422:
    case 431: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 429: return "rate_limit_error";
    case 502:
    case 504: return "upstream_error";
    // So 409 and kStatusClientGone (499) give invalid_request_error, while 500 and 503 give
    // server_error.
    default: return status >= 400 && status < 500 ? "invalid_request_error" : "server_error";
  }
}

Json ApiErrorBody(std::string_view message, std::string_view type, std::string_view code) {
  Json error = Json::object();
  error["message"] = std::string(message);
  error["type"] = std::string(type);
  error["code"] = code.empty() ? Json(nullptr) : Json(std::string(code));
  Json body = Json::object();
  body["error"] = std::move(error);
  return body;
}

int ApiErrorStatus(const Error& error) {
  // Checked before the kind: a kUpstream error with upstream_status 404 gives 404, one with 503
  // gives 502.
  if (error.upstream_status >= 400 && error.upstream_status < 500) return error.upstream_status;
  switch (error.kind) {
    case ErrorKind::kInvalidInput: return 400;
    case ErrorKind::kUnauthenticated: return 401;
    case ErrorKind::kNotFound: return 404;
    case ErrorKind::kResourceExhausted: return 429;
    case ErrorKind::kCancelled: return kStatusClientGone;
    case ErrorKind::kUpstream:
    case ErrorKind::kUnavailable: return 502;
    case ErrorKind::kTimeout: return 504;
    case ErrorKind::kInternal:
    case ErrorKind::kPermission:
    case ErrorKind::kFailedPrecondition:
    case ErrorKind::kIO: return 500;
  }
  return 500;
}

Json ApiErrorBody(const Error& error, std::string_view code) {
  return ApiErrorBody(error.message, ApiErrorType(ApiErrorStatus(error)), code);
}

}  // namespace quirevo
