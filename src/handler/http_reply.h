// Small helpers for answering over cpp-httplib, shared by the handlers and the server.
#pragma once

#include <functional>
#include <string_view>

#include <httplib.h>

namespace quirevo {

using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Answers with a plain-text error: the message and a line feed, text/plain, nosniff.
inline void PlainError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  if (!res.has_header("X-Content-Type-Options"))
    res.set_header("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body += '\n';
  res.set_content(body, "text/plain; charset=utf-8");
}

}  // namespace quirevo
