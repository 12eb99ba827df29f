// The head of an HTTP request as the connection layer sees it before the HTTP library parses it:
// where the header block ends, how the body is framed, and whether the request is refused before
// a worker takes it. Pure functions over bytes; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quirevo {

// The whole header block (request line, header lines and the blank line) may not be larger.
inline constexpr size_t kMaxHeadBytes = 64 << 10;

enum class BodyFraming { kNone, kLength, kChunked };

struct RequestHead {
  size_t size = 0;  // bytes of the header block, blank line included
  BodyFraming framing = BodyFraming::kNone;
  uint64_t content_length = 0;  // for kLength
  // The request's method when the HTTP library does not know it (PROPFIND, FOO): the block in
  // the buffer names a stand-in the library parses, and the request is routed under this name.
  std::string unknown_method;
};

// A request answered by the connection layer itself, before any handler runs.
struct HeadRefusal {
  int status = 400;
  std::string code;     // short machine-readable reason
  std::string message;  // for the client
};

// Removes the empty lines a client may send before a request line.
void SkipLeadingBlankLines(std::string& buffer);

// Returns the size of the header block at the start of buffer (through its blank line), or 0
// when the block is not complete yet. scanned carries the search position between calls, so a
// block that arrives a byte at a time is searched once.
size_t FindHeadEnd(std::string_view buffer, size_t& scanned);

// Reads the framing of the request whose header block is the first head_size bytes of buffer.
// Refuses a body announced larger than max_body (413), a Content-Length that is not one number
// (400), Content-Length beside Transfer-Encoding and any transfer coding but chunked (400). A
// request of a method that carries a body but announces none gets "Content-Length: 0" added to
// its block in buffer, so the library does not wait for the connection to close. A method the
// library would refuse as malformed although it is a valid one (any token) is replaced in the
// buffer by a stand-in and kept in unknown_method.
std::expected<RequestHead, HeadRefusal> InspectHead(std::string& buffer, size_t head_size,
                                                    uint64_t max_body);

// The refusal for a header block that outgrew kMaxHeadBytes.
HeadRefusal HeadTooLarge();

// The JSON error body of a refusal: {"error":{"message","type","code"}}.
std::string RefusalBody(const HeadRefusal& refusal);

// Formats a complete refusal answer (JSON error body, "Connection: close"); retry_after_s > 0
// adds a Retry-After header.
std::string RefusalResponse(const HeadRefusal& refusal, int retry_after_s = 0);

}  // namespace quirevo
