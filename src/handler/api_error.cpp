/*
 * Both overloads turn a failure into a status and JSON body, then end in one helper that fills the
 * reply.
 */
#include "handler/api_error.h"

namespace quirevo {
namespace {

void Send(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // Keeps browsers from guessing another type, such as HTML.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(WriteJSON(body) + "\n", "application/json");
}

}  // namespace

void ErrorReply(httplib::Response& res, int status, std::string_view message,
                std::string_view code) {
  Send(res, status, ApiErrorBody(message, ApiErrorType(status), code));
}

void ErrorReply(httplib::Response& res, const Error& error, std::string_view code) {
  // Skipped when empty, so no blank Retry-After goes out.
  if (!error.retry_after.empty()) res.set_header("Retry-After", error.retry_after);
  Send(res, ApiErrorStatus(error), ApiErrorBody(error, code));
}

}  // namespace quirevo
