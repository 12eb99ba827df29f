// Follows the framing of a chunked request body as its bytes pass to the HTTP library, so the
// body limit holds while the body arrives and the connection layer knows where the request ends.
// One meter per request; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quirevo {

class ChunkedMeter {
 public:
  enum class State { kRunning, kDone, kTooLarge, kMalformed };

  explicit ChunkedMeter(uint64_t max_payload) : max_payload_(max_payload) {}

  // Reads the next bytes of the body. Returns how many belong to it: all of them while it
  // runs, fewer when it ends inside them. Once the state is not kRunning, consumes nothing.
  size_t Feed(std::string_view bytes);

  State state() const { return state_; }
  uint64_t payload() const { return payload_; }

 private:
  enum class Part { kSizeLine, kData, kDataEnd, kTrailerLine };
  bool EndSizeLine();
  bool EndTrailerLine();

  uint64_t max_payload_;
  uint64_t payload_ = 0;
  uint64_t left_in_chunk_ = 0;
  State state_ = State::kRunning;
  Part part_ = Part::kSizeLine;
  std::string line_;  // the size or trailer line read so far, without its line feed
};

}  // namespace quirevo
