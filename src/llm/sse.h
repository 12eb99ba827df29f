// Server-sent events: the writer the chat endpoint streams through, and the relay of an
// upstream stream (opened with OpenStream of llm/client.h) to it. A StreamWriter belongs to one
// request and one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "llm/client.h"
#include "util/error.h"
#include "util/json.h"

namespace quirevo {

// Writes bytes to the client and pushes them out at once; returns false once the client is
// gone. Failed writes are not reported further.
using FlushingWrite = std::function<bool(std::string_view)>;

struct StreamWriter {
  FlushingWrite write;
  // Sends what the writer still holds back (may be empty). The relay calls it before it waits
  // for the upstream: at the start when no body came with the head, and after an arrival that
  // gave the client nothing. Nothing then waits on the relay.
  std::function<void()> flush;
};

// Wraps a response that can flush. Fails with "streaming not supported" when it cannot.
Result<StreamWriter> NewStreamWriter(FlushingWrite write, std::function<void()> flush = {});

// Writes the value as the event "data: <compact JSON>\n\n". Fails with "write stream: client
// went away" (kind kCancelled) when the writer could not send it.
Status WriteChunk(StreamWriter& writer, const Json& value);

// Writes "data: [DONE]\n\n"; fails like WriteChunk.
Status WriteDone(StreamWriter& writer);

// Upper bound of one stream line with its line end.
inline constexpr size_t kMaxStreamLine = 1 << 20;

// Writes the error as the event `data: {"error": {...}}`, the form client libraries raise, with
// the code when one is given.
void WriteErrorEvent(StreamWriter& writer, const Error& error, std::string_view code = {});

// Relays the events of an opened 200 exchange (see OpenStream) to the writer as they arrive,
// until "[DONE]" or the end of the body; the events of one arrival leave with one write. After
// "[DONE]" the rest of the response is read and dropped, so the connection serves the next
// exchange. Fails, after some events may have been relayed, like UpstreamExchange::Read; with
// kind kUpstream when the upstream breaks its stream ("upstream stream line exceeds 1048576
// bytes", "upstream stream event is not JSON", "upstream stream event: JSON nested deeper than
// 256 levels", "upstream stream ended mid-event"); or with kind kCancelled ("write stream:
// client went away") when a write fails, and the upstream exchange ends at once then. The faulty
// event is never relayed. The server's registered credentials are redacted from the events (see
// StreamRedaction); bytes that are not UTF-8 leave as U+FFFD; other events pass byte for byte.
Status RelayStream(UpstreamExchange& exchange, StreamWriter& writer);

// Splits a byte stream into lines (a line feed ends a line; one carriage return before it is
// dropped). Stops for good at a line that does not fit in kMaxStreamLine with its line end.
class LineSplitter {
 public:
  using OnLine = std::function<bool(std::string_view)>;
  // Feeds bytes; calls on_line for every complete line, a view into data unless the line began
  // in an earlier call. Returns false once on_line returned false or a line was too long.
  bool Feed(std::string_view data, const OnLine& on_line);
  // Delivers a last line without a line feed, if any.
  void Finish(const OnLine& on_line);
  // The bytes after the last complete line (empty once stopped).
  std::string_view Pending() const;

 private:
  // Hands one line (without its line feed, and without a carriage return before it) over.
  bool Deliver(std::string_view line, const OnLine& on_line);
  // Adds bytes to the line begun earlier, which has not ended yet.
  bool Hold(std::string_view data);
  // Ends the line begun earlier with rest and hands it over.
  bool EndHeld(std::string_view rest, const OnLine& on_line);
  bool Stop() {
    stopped_ = true;
    return false;
  }

  std::string buffer_;  // the start of a line whose line feed has not arrived
  bool stopped_ = false;
};

}  // namespace quirevo
