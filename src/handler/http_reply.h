// Small helpers for answering over cpp-httplib, shared by the handlers and the server.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

namespace quirevo {

using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Starts watching the connection of a request: stop is requested on the source once its client
// has gone away. Watching ends when the returned handle is released; null watches nothing.
using ClientWatcher =
    std::function<std::shared_ptr<void>(const httplib::Request&, std::stop_source)>;

// How a handler steers the sending of what it writes, where the server can (an empty member
// does nothing). An answer's head waits to leave with the bytes that follow it: send_held sends
// what waits now, for an answer whose next bytes may be long in coming; hold_rest keeps every
// later write until the answer ends, so its last pieces leave together.
struct ResponseWrites {
  std::function<void()> send_held;
  std::function<void()> hold_rest;
};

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
