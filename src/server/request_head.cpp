#include "server/request_head.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "model/api_error.h"
#include "util/json.h"

namespace quirevo {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

HeadRefusal BadRequest(std::string message) { return {400, "bad_request", std::move(message)}; }

// Methods whose requests the library reads a body for even when none is announced.
bool ExpectsBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "PRI";
}

// The methods the HTTP library parses; it answers any other with an empty 400.
bool LibraryKnows(std::string_view method) {
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(std::begin(kKnown), std::end(kKnown), method) != std::end(kKnown);
}

// A method name as HTTP defines it: one or more token characters.
bool IsMethodToken(std::string_view method) {
  constexpr size_t kLongest = 64;
  if (method.empty() || method.size() > kLongest) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Puts a method the library knows in place of one it does not: the library refuses a request
// line with any other. The stand-in is one whose body the library does not read on its own
// (the connection layer frames the body by its head), and the request keeps its own method for
// routing and logging.
void StandInForMethod(std::string& buffer, std::string_view method, RequestHead& out) {
  static constexpr std::string_view kStandIn = "GET";
  out.unknown_method = std::string(method);
  buffer.replace(0, method.size(), kStandIn);
  out.size = out.size - method.size() + kStandIn.size();
}

const char* Reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

}  // namespace

void SkipLeadingBlankLines(std::string& buffer) {
  size_t n = 0;
  while (n < buffer.size() && (buffer[n] == '\r' || buffer[n] == '\n')) ++n;
  if (n > 0) buffer.erase(0, n);
}

size_t FindHeadEnd(std::string_view buffer, size_t& scanned) {
  // The block ends at the first empty line: a line feed followed by another, with or without a
  // carriage return between them.
  for (size_t i = scanned; i < buffer.size(); ++i) {
    if (buffer[i] != '\n') continue;
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
    if (i + 2 >= buffer.size()) {
      // Not decidable yet: look at this line feed again when more bytes have come.
      scanned = i;
      return 0;
    }
  }
  scanned = buffer.size();
  return 0;
}

namespace {

// The header fields that decide how a request's body is framed.
struct Framing {
  std::vector<std::string_view> lengths;  // every Content-Length value
  bool has_coding = false;
  std::string_view coding;  // the last transfer coding: it decides how the body ends
};

Framing ReadFraming(std::string_view head, size_t first_field) {
  Framing f;
  for (size_t pos = first_field; pos < head.size();) {
    size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;  // the blank line, or a fault the library answers
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, "Content-Length")) {
      f.lengths.push_back(value);
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      f.has_coding = true;
      size_t comma = value.rfind(',');
      f.coding = comma == std::string_view::npos ? value : Trim(value.substr(comma + 1));
    }
  }
  return f;
}

// The one length every Content-Length field gives.
std::expected<uint64_t, HeadRefusal> AnnouncedLength(const std::vector<std::string_view>& lengths) {
  uint64_t length = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::string_view text = lengths[i];
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return std::unexpected(BadRequest("invalid Content-Length"));
    }
    if (i > 0 && value != length) return std::unexpected(BadRequest("conflicting Content-Length"));
    length = value;
  }
  return length;
}

// Without a length the library would read the body until the client closes; a request of a
// body-carrying method without one has none, and says so in its block.
void AddEmptyLength(std::string& buffer, RequestHead& out) {
  std::string_view head(buffer.data(), out.size);
  size_t blank = out.size - (head.ends_with("\r\n\r\n") || head.ends_with("\n\r\n") ? 2 : 1);
  static constexpr std::string_view kNoBody = "Content-Length: 0\r\n";
  buffer.insert(blank, kNoBody);
  out.size += kNoBody.size();
}

}  // namespace

namespace {

// How the body of the request whose block is the first head_size bytes of buffer is framed.
std::expected<RequestHead, HeadRefusal> InspectFraming(std::string& buffer, size_t head_size,
                                                       std::string_view method, uint64_t max_body) {
  std::string_view head(buffer.data(), head_size);
  Framing framing = ReadFraming(head, head.find('\n') + 1);
  RequestHead out;
  out.size = head_size;
  if (framing.has_coding) {
    // A body framed two ways is how requests are smuggled past proxies; refuse it outright.
    if (!framing.lengths.empty())
      return std::unexpected(BadRequest("both Content-Length and Transfer-Encoding"));
    if (!EqualsNoCase(framing.coding, "chunked")) {
      return std::unexpected(BadRequest("unsupported transfer encoding"));
    }
    out.framing = BodyFraming::kChunked;
    return out;
  }
  if (framing.lengths.empty()) {
    if (ExpectsBody(method)) AddEmptyLength(buffer, out);
    return out;
  }
  auto length = AnnouncedLength(framing.lengths);
  if (!length) return std::unexpected(length.error());
  if (*length > max_body) {
    return std::unexpected(
        HeadRefusal{413, "request_too_large",
                    fmt::format("request body too large: {} bytes, limit {}", *length, max_body)});
  }
  out.framing = *length > 0 ? BodyFraming::kLength : BodyFraming::kNone;
  out.content_length = *length;
  return out;
}

}  // namespace

std::expected<RequestHead, HeadRefusal> InspectHead(std::string& buffer, size_t head_size,
                                                    uint64_t max_body) {
  std::string_view head(buffer.data(), head_size);
  std::string_view request_line = Trim(head.substr(0, head.find('\n')));
  std::string method(request_line.substr(0, request_line.find(' ')));
  auto out = InspectFraming(buffer, head_size, method, max_body);
  // Last, as it moves the bytes of the block. Blank lines before the request line were removed,
  // so the method starts the buffer.
  if (out && !LibraryKnows(method) && IsMethodToken(method) && buffer.starts_with(method + ' ')) {
    StandInForMethod(buffer, method, *out);
  }
  return out;
}

HeadRefusal HeadTooLarge() {
  return {431, "headers_too_large",
          fmt::format("request header block larger than {} bytes", kMaxHeadBytes)};
}

std::string RefusalBody(const HeadRefusal& refusal) {
  return WriteJSON(ApiErrorBody(refusal.message, ApiErrorType(refusal.status), refusal.code));
}

std::string RefusalResponse(const HeadRefusal& refusal, int retry_after_s) {
  std::string body = RefusalBody(refusal);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n",
                                refusal.status, Reason(refusal.status));
  if (retry_after_s > 0) out += fmt::format("Retry-After: {}\r\n", retry_after_s);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out += body;
  return out;
}

}  // namespace quirevo
