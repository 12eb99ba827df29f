#include "llm/sse.h"

#include <optional>
#include <vector>

#include "llm/stream_redaction.h"
#include "model/api_error.h"
#include "util/log.h"
#include "util/redact.h"
#include "util/text.h"

namespace quirevo {

Result<StreamWriter> NewStreamWriter(FlushingWrite write, std::function<void()> flush) {
  if (!write) return Fail("streaming not supported");
  return StreamWriter{std::move(write), std::move(flush)};
}

namespace {

Status WriteEvent(StreamWriter& writer, std::string_view event) {
  if (!writer.write(event)) return Fail("write stream: client went away", ErrorKind::kCancelled);
  return Ok();
}

}  // namespace

Status WriteChunk(StreamWriter& writer, const Json& value) {
  return WriteEvent(writer, "data: " + WriteJSON(value) + "\n\n");
}

Status WriteDone(StreamWriter& writer) { return WriteEvent(writer, "data: [DONE]\n\n"); }

bool LineSplitter::Deliver(std::string_view line, const OnLine& on_line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return on_line(line) || Stop();
}

bool LineSplitter::Hold(std::string_view data) {
  buffer_.append(data);
  return buffer_.size() < kMaxStreamLine || Stop();
}

bool LineSplitter::EndHeld(std::string_view rest, const OnLine& on_line) {
  // Only a line begun in an earlier arrival is copied; the others are read where they lie.
  if (buffer_.size() + rest.size() + 1 > kMaxStreamLine) return Stop();
  buffer_.append(rest);
  bool more = Deliver(buffer_, on_line);
  buffer_.clear();
  return more;
}

bool LineSplitter::Feed(std::string_view data, const OnLine& on_line) {
  if (stopped_) return false;
  size_t pos = 0;
  if (!buffer_.empty()) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) return Hold(data);
    if (!EndHeld(data.substr(0, nl), on_line)) return false;
    pos = nl + 1;
  }
  for (size_t nl = data.find('\n', pos); nl != std::string_view::npos; nl = data.find('\n', pos)) {
    if (nl + 1 - pos > kMaxStreamLine) return Stop();
    if (!Deliver(data.substr(pos, nl - pos), on_line)) return false;
    pos = nl + 1;
  }
  if (data.size() - pos >= kMaxStreamLine) return Stop();
  buffer_.assign(data.substr(pos));
  return true;
}

void LineSplitter::Finish(const OnLine& on_line) {
  if (stopped_ || buffer_.empty()) return;
  std::string_view line = buffer_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  on_line(line);
  buffer_.clear();
}

std::string_view LineSplitter::Pending() const {
  if (stopped_) return {};
  return buffer_;
}

namespace {

// The client's events of one arrival of upstream bytes, written with one write. An event the
// upstream already sent as the client gets it ("data: ...\n\n", nothing between) is written from
// the arrival's own bytes, and runs of such events as one piece; only other forms are copied.
class EventBatch {
 public:
  // Starts on the bytes of one arrival.
  void Begin(std::string_view arrival) { arrival_ = arrival; }

  // Takes one line of the arrival: a data line's payload, or any other line. Lines of the
  // arrival are views into it; a line begun in an earlier arrival is not.
  void DataLine(std::string_view line, std::string_view payload) {
    Settle();
    const char* end = line.data() + line.size();
    // In place and ended by a bare line feed: the event may pass as it lies, if a blank line
    // follows at once.
    if (InArrival(line) && end < arrival_.data() + arrival_.size() && *end == '\n') {
      pending_ = line;
      return;
    }
    Copy(payload);
  }
  // Takes an event that leaves as a copy of its payload.
  void CopiedEvent(std::string_view payload) {
    Settle();
    Copy(payload);
  }
  void OtherLine(std::string_view line) {
    if (pending_.data() != nullptr) {
      const char* blank = pending_.data() + pending_.size() + 1;
      if (line.empty() && line.data() == blank && blank < arrival_.data() + arrival_.size() &&
          *blank == '\n') {
        Run(pending_.data(), blank + 1);
        pending_ = {};
        return;
      }
      Settle();
    }
  }

  // The bytes of the arrival being read, and whether a line lies within them.
  std::string_view arrival() const { return arrival_; }
  bool InArrival(std::string_view line) const {
    return line.data() >= arrival_.data() &&
           line.data() + line.size() <= arrival_.data() + arrival_.size();
  }

  // Writes the arrival's events, or flushes the writer when there are none (a comment, part of
  // an event); returns false when the client is gone.
  bool Write(StreamWriter& writer) {
    Settle();
    bool ok = true;
    if (copied_.empty()) {
      if (run_begin_ != run_end_) {
        ok = writer.write(std::string_view(run_begin_, static_cast<size_t>(run_end_ - run_begin_)));
      } else if (writer.flush) {
        writer.flush();
      }
    } else {
      EndRun();
      ok = writer.write(copied_);
    }
    copied_.clear();
    run_begin_ = run_end_ = nullptr;
    arrival_ = {};
    return ok;
  }

 private:
  // A data line waiting for its blank line leaves as a copy when none follows.
  void Settle() {
    if (pending_.data() == nullptr) return;
    std::string_view payload = pending_.substr(6);
    pending_ = {};
    Copy(payload);
  }
  void Copy(std::string_view payload) {
    EndRun();
    copied_.append("data: ").append(payload).append("\n\n");
  }
  void Run(const char* begin, const char* end) {
    if (run_end_ != begin) {
      EndRun();
      run_begin_ = begin;
    }
    run_end_ = end;
  }
  // Keeps the order of events: an in-place run before a copy joins the copies.
  void EndRun() {
    if (run_begin_ == run_end_) return;
    copied_.append(run_begin_, run_end_);
    run_begin_ = run_end_ = nullptr;
  }

  std::string_view arrival_;
  std::string_view pending_;
  const char* run_begin_ = nullptr;
  const char* run_end_ = nullptr;
  std::string copied_;
};

Error RelayFault(std::string message) { return Error{std::move(message), ErrorKind::kUpstream}; }

Error ClientGone() { return Error{"write stream: client went away", ErrorKind::kCancelled}; }

}  // namespace

void WriteErrorEvent(StreamWriter& writer, const Error& error, std::string_view code) {
  // A client that can no longer be written to cannot be told either; the stream ends anyway.
  if (auto sent = WriteChunk(writer, ApiErrorBody(error, code)); !sent) {
    Logf("[SSE] error event not delivered: {}", sent.error().message);
  }
}

namespace {

// One streamed answer on its way from the upstream to the client: the events of each arrival
// leave together, the relay stops at "[DONE]", and a fault (a line over the limit, a payload
// that is not text or not JSON, an event cut off) ends the stream with an error instead of
// broken data. The server's credentials are redacted from the events when any are registered.
class EventRelay {
 public:
  explicit EventRelay(StreamWriter& writer) : writer_(writer), redact_(LongestSecretForm() > 0) {}

  // Takes one arrival of body bytes; tells the exchange whether to go on.
  Received OnArrival(std::string_view data) {
    batch_.Begin(data);
    bool more = splitter_.Feed(data, [this](std::string_view line) { return OnLine(line); });
    // However the stream stops, the events held back for redaction leave before its end.
    if (!more) ReleaseHeld();
    if (!batch_.Write(writer_)) {
      client_gone_ = true;
      return Receive::kStop;
    }
    if (more) return Receive::kMore;
    // After "[DONE]" the rest of the response is read, so the connection serves again.
    if (done_) return {Receive::kFinish, unread_};
    if (!fault_) {
      fault_ = RelayFault(fmt::format("upstream stream line exceeds {} bytes", kMaxStreamLine));
    }
    return Receive::kStop;
  }

  // How the relay ended once the exchange has ended as read tells.
  Status Finish(const Result<ExchangeResult>& read) {
    if (client_gone_) return std::unexpected(ClientGone());
    if (fault_) return std::unexpected(*fault_);
    if (!read) {
      if (!WriteHeld()) return std::unexpected(ClientGone());
      return std::unexpected(read.error());
    }
    if (read->status != 200) return std::unexpected(UpstreamStatusError(*read));
    if (done_) return Ok();
    return FinishWithoutDone();
  }

 private:
  bool OnLine(std::string_view line) {
    if (line.size() < 6 || line.substr(0, 6) != "data: ") {
      batch_.OtherLine(line);
      return true;
    }
    std::string_view payload = line.substr(6);
    if (payload == "[DONE]") {
      done_ = true;
      NoteUnread(line);
      return false;
    }
    return Take(line, payload);
  }

  // Notes how much of the arrival follows the line that ended the stream. The line is a view
  // into the arrival unless it began in an earlier one; then it ends at the arrival's first line
  // feed.
  void NoteUnread(std::string_view line) {
    std::string_view arrival = batch_.arrival();
    size_t from = 0;
    if (batch_.InArrival(line))
      from = static_cast<size_t>(line.data() + line.size() - arrival.data());
    size_t nl = arrival.find('\n', from);
    unread_ = nl == std::string_view::npos ? 0 : arrival.size() - nl - 1;
  }

  // Takes one event for the client; a payload that is not text or not JSON breaks the stream
  // and is never relayed, while the events before it still leave.
  bool Take(std::string_view line, std::string_view payload) {
    // Bytes a model server got wrong (a character cut between tokens) must not end an answer:
    // they leave as U+FFFD, so the client still gets valid text.
    std::optional<std::string> repaired;
    if (!IsWellFormedUTF8(payload)) repaired = RepairJSONText(payload);
    if (repaired) payload = *repaired;
    auto event = ParseJSON(payload);
    if (!event) {
      fault_ =
          RelayFault(event.error().over_limit ? "upstream stream event: " + event.error().message
                                              : std::string("upstream stream event is not JSON"));
      return false;
    }
    std::vector<StreamRedaction::Event> released;
    if (!redact_ || redaction_.Take(payload, *event, released)) {
      if (repaired) {
        batch_.CopiedEvent(payload);
      } else {
        batch_.DataLine(line, payload);
      }
      return true;
    }
    Leave(released);
    return true;
  }

  // Passes events released by the redaction on, as copies.
  void Leave(std::vector<StreamRedaction::Event>& released) {
    for (StreamRedaction::Event& e : released) batch_.CopiedEvent(e.payload);
  }

  // Passes every event still held for redaction on; true when there were any.
  bool ReleaseHeld() {
    if (!redact_) return false;
    std::vector<StreamRedaction::Event> released;
    redaction_.Finish(released);
    Leave(released);
    return !released.empty();
  }

  // Writes the events still held, at the end of a stream that ended without its marker; false
  // when the client is gone.
  bool WriteHeld() {
    batch_.Begin({});
    return !ReleaseHeld() || batch_.Write(writer_);
  }

  // A stream that ended without "[DONE]": a last line without its line feed is a whole event
  // only when its payload is complete JSON (or the end marker); anything else is an event cut
  // off by a closed connection.
  Status FinishWithoutDone() {
    std::string_view rest = splitter_.Pending();
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    bool data = rest.size() >= 6 && rest.substr(0, 6) == "data: ";
    std::string_view payload = data ? rest.substr(6) : std::string_view();
    // A comment or another field is harmless; the start of a data line is a cut event.
    bool cut = data ? payload != "[DONE]" && !ParseJSON(payload)
                    : !rest.empty() && std::string_view("data: ").starts_with(rest.substr(0, 6));
    if (cut) {
      if (!WriteHeld()) return std::unexpected(ClientGone());
      return std::unexpected(RelayFault("upstream stream ended mid-event"));
    }
    batch_.Begin({});
    bool last_event = data && payload != "[DONE]";
    // The last event goes through the redaction before what it holds is let go.
    bool taken = !last_event || Take(rest, payload);
    bool released = ReleaseHeld();
    if ((last_event || released) && !batch_.Write(writer_)) return std::unexpected(ClientGone());
    if (!taken && fault_) return std::unexpected(*fault_);
    return Ok();
  }

  StreamWriter& writer_;
  LineSplitter splitter_;
  EventBatch batch_;
  const bool redact_;  // whether any credential is registered to be hidden
  StreamRedaction redaction_;
  std::optional<Error> fault_;
  size_t unread_ = 0;  // bytes of the arrival after "[DONE]"
  bool client_gone_ = false;
  bool done_ = false;
};

}  // namespace

Status RelayStream(UpstreamExchange& exchange, StreamWriter& writer) {
  EventRelay relay(writer);
  // Nothing the writer holds back waits for the upstream's first bytes either.
  if (!exchange.BodyWaiting() && writer.flush) writer.flush();
  BodyReceiver receiver = [&relay](std::string_view data) { return relay.OnArrival(data); };
  auto read = exchange.Read(receiver);
  return relay.Finish(read);
}

}  // namespace quirevo
