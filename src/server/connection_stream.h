// The byte stream of one client connection as the HTTP library reads and writes it: bytes the
// connection layer has already read come first, every wait has a deadline, a chunked body is
// metered against the body limit while it arrives, and a client that closed only its sending
// side still counts as able to receive. Used by one worker at a time; not thread-safe.
#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>

#include "config.h"
#include "server/chunked_meter.h"
#include "server/peer_account.h"
#include "server/request_head.h"

namespace quirevo {

using SteadyClock = std::chrono::steady_clock;

struct StreamTimeouts {
  // The whole request body, from the end of its headers.
  std::chrono::seconds body{kDefaultBodyTimeout};
  std::chrono::seconds write{kDefaultWriteTimeout};  // one stalled write of an ordinary answer
  // One stalled write of a streamed (chunked) answer.
  std::chrono::seconds stream{kDefaultStreamWriteTimeout};
};

class ConnectionStream final : public httplib::Stream {
 public:
  // fd must be non-blocking; buffered holds bytes read from it that no request consumed yet.
  ConnectionStream(int fd, std::string buffered, PeerAddress peer, StreamTimeouts timeouts);

  // Starts the next request, whose header block was inspected as head.
  void BeginRequest(const RequestHead& head, uint64_t max_body);

  // Whether the library consumed the whole request, body included.
  bool RequestComplete() const;
  // Whether a read or write failed or timed out; the connection cannot carry another request.
  bool Broken() const { return broken_; }
  // Whether a chunked body went over the body limit.
  bool BodyTooLarge() const { return meter_ && meter_->state() == ChunkedMeter::State::kTooLarge; }
  uint64_t max_body() const { return max_body_; }
  // Whether the answer to the current request has begun (an interim 100 Continue aside).
  bool ResponseStarted() const { return response_started_; }
  // Hands over the bytes read beyond the current request.
  std::string TakeBuffered();

  // An answer's head waits to leave with the bytes written after it, so a head and its body
  // (or its first events) reach the client in one write. Hold keeps every later write of the
  // answer too; Release sends what waits now. The connection layer releases at the answer's end.
  void Hold() { holding_ = true; }
  bool Release();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  // Reads more bytes from the socket into buffer_; false on end of stream, error or deadline.
  bool Fill();
  // Limits what the library may take of the buffered bytes to the current request's framing.
  size_t Admit(size_t want);
  // Notes the answer's head when data is it (an interim 100 Continue is not); true if it is.
  bool NoteResponseHead(std::string_view data);
  // Sends the held bytes, then data, in as few system calls as the socket takes them.
  bool Send(std::string_view data);

  int fd_;
  std::string buffer_;
  size_t pos_ = 0;  // first byte of buffer_ not handed to the library
  PeerAddress peer_;
  StreamTimeouts timeouts_;

  RequestHead head_;
  uint64_t max_body_ = 0;
  uint64_t consumed_ = 0;  // bytes of the current request handed to the library
  std::optional<ChunkedMeter> meter_;
  SteadyClock::time_point body_deadline_;
  bool response_started_ = false;
  bool streaming_ = false;
  std::string held_;  // written by the library, not sent yet
  bool holding_ = false;
  bool eof_ = false;
  bool broken_ = false;
};

}  // namespace quirevo
