/*
 * Sends one chat completion to a server on the loopback address and folds the answer into a flat
 * struct that tests can compare. The sources and notices are first read from the response head; a
 * matching comment line in a streamed body then replaces them. The notices stay encoded until a
 * test passes them to the decoder.
 */
#include "server_test.h"

#include <httplib.h>

#include "util/json.h"

namespace quirevo::testing {

ChatAnswer PostChat(int port, const std::string& conversation, const ChatTurns& turns, bool stream,
                    int read_timeout_s) {
  Json messages = Json::array();
  for (const auto& [role, content] : turns) {
    messages.push_back(Json{{"role", role}, {"content", content}});
  }
  Json body = {{"model", "m"}, {"stream", stream}, {"messages", messages}};
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(read_timeout_s, 0);
  httplib::Headers headers;
  if (!conversation.empty()) headers.emplace("X-Conversation-Id", conversation);
  auto res = cli.Post("/v1/chat/completions", headers, body.dump(), "application/json");
  ChatAnswer a;
  if (!res) {
    ADD_FAILURE() << "request failed: " << httplib::to_string(res.error());
    return a;
  }
  a.status = res->status;
  a.body = res->body;
  a.sources = res->get_header_value("X-Quirevo-Sources");
  a.has_notices = res->has_header("X-Quirevo-Notices");
  a.notices = res->get_header_value("X-Quirevo-Notices");
  // A stream whose head left while its files were indexed carries them as comments instead.
  if (std::string named = StreamComment(a.body, "X-Quirevo-Sources"); !named.empty()) {
    a.sources = named;
  }
  if (std::string named = StreamComment(a.body, "X-Quirevo-Notices"); !named.empty()) {
    a.has_notices = true;
    a.notices = named;
  }
  return a;
}

std::string StreamComment(const std::string& body, const std::string& name) {
  std::string prefix = ": " + name + ": ";
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    // The prefix is compared only at line starts, so the same text inside a data line does not
    // match. The first matching line wins.
    if (body.compare(at, prefix.size(), prefix) == 0) {
      return body.substr(at + prefix.size(), end - at - prefix.size());
    }
    at = end + 1;
  }
  return "";
}

// Collects six bits per character and emits a byte once eight are there. "W10" has digits 22, 53,
// 52: after two, 1461 >> 4 is 91 '['; after three, 93556 >> 2 has low byte 93 ']', giving "[]".
// Left-over bits are dropped, and '=' padding is outside the alphabet, so it gives null.
Json DecodeNoticesHeader(const std::string& header) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes;
  int bits = 0;
  unsigned value = 0;
  for (char c : header) {
    size_t digit = kAlphabet.find(c);
    if (digit == std::string::npos) return nullptr;
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  auto parsed = ParseJSON(bytes);
  return parsed ? *parsed : Json(nullptr);
}

}  // namespace quirevo::testing
