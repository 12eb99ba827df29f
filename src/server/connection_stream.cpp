#include "server/connection_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace quirevo {
namespace {

int MillisUntil(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
}

// Waits until the socket is ready for the events or the deadline passes; returns the events
// seen, 0 on time-out.
short WaitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisUntil(deadline));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

constexpr size_t kReadChunk = 16 << 10;

// Moves the parts of a message past the bytes sent; first becomes the first part not sent whole.
void Consume(iovec (&parts)[2], size_t& first, size_t sent) {
  for (size_t left = sent; left > 0;) {
    size_t take = std::min(left, parts[first].iov_len);
    parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + take;
    parts[first].iov_len -= take;
    left -= take;
    if (parts[first].iov_len == 0 && first == 0) first = 1;
  }
}

// Whether a send that failed may be tried again: it was interrupted, or the socket was full and
// became writable (or reported nothing worse) before the deadline. Reads the send's errno.
bool MaySendAgain(int fd, SteadyClock::time_point deadline) {
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  short ready = WaitFor(fd, POLLOUT, deadline);
  if ((ready & POLLOUT) != 0) return true;
  return ready != 0 && (ready & (POLLERR | POLLHUP)) == 0;
}

}  // namespace

ConnectionStream::ConnectionStream(int fd, std::string buffered, PeerAddress peer,
                                   StreamTimeouts timeouts)
    : fd_(fd), buffer_(std::move(buffered)), peer_(std::move(peer)), timeouts_(timeouts) {}

void ConnectionStream::BeginRequest(const RequestHead& head, uint64_t max_body) {
  head_ = head;
  max_body_ = max_body;
  consumed_ = 0;
  meter_.reset();
  if (head.framing == BodyFraming::kChunked) meter_.emplace(max_body);
  body_deadline_ = SteadyClock::now() + timeouts_.body;
  response_started_ = false;
  streaming_ = false;
  holding_ = false;
}

bool ConnectionStream::RequestComplete() const {
  if (meter_) return meter_->state() == ChunkedMeter::State::kDone;
  return consumed_ >= head_.size + head_.content_length;
}

std::string ConnectionStream::TakeBuffered() {
  std::string rest = buffer_.substr(pos_);
  buffer_.clear();
  pos_ = 0;
  return rest;
}

bool ConnectionStream::Fill() {
  if (eof_ || broken_) return false;
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ >= kReadChunk) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      broken_ = true;
      return false;
    }
    // A body that does not arrive in time is dropped with its connection.
    short ready = WaitFor(fd_, POLLIN, body_deadline_);
    if (ready == 0) {
      broken_ = true;
      return false;
    }
  }
}

size_t ConnectionStream::Admit(size_t want) {
  size_t available = std::min(want, buffer_.size() - pos_);
  if (!meter_) {
    uint64_t end = head_.size + head_.content_length;
    return static_cast<size_t>(std::min<uint64_t>(available, end - consumed_));
  }
  size_t head_part = consumed_ < head_.size ? static_cast<size_t>(head_.size - consumed_) : 0;
  if (available <= head_part) return available;
  size_t used =
      meter_->Feed(std::string_view(buffer_).substr(pos_ + head_part, available - head_part));
  return head_part + used;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  if (meter_ && meter_->state() != ChunkedMeter::State::kRunning &&
      meter_->state() != ChunkedMeter::State::kDone) {
    return -1;
  }
  if (RequestComplete()) return 0;
  if (pos_ == buffer_.size() && !Fill()) return eof_ ? 0 : -1;
  size_t n = Admit(size);
  if (n == 0) {
    // Nothing more belongs to this request; a chunked body over the limit or out of shape
    // fails the library's read, so the body is never taken in whole.
    if (meter_ && meter_->state() != ChunkedMeter::State::kDone) return -1;
    return 0;
  }
  std::memcpy(ptr, buffer_.data() + pos_, n);
  pos_ += n;
  consumed_ += n;
  return static_cast<ssize_t>(n);
}

bool ConnectionStream::is_readable() const {
  if (pos_ < buffer_.size()) return true;
  if (eof_ || broken_) return false;
  return (WaitFor(fd_, POLLIN, body_deadline_) & POLLIN) != 0;
}

bool ConnectionStream::is_writable() const {
  if (broken_) return false;
  auto limit = streaming_ ? timeouts_.stream : timeouts_.write;
  // A client that closed only its sending side (it has said all it will say) still reads the
  // answer: only an error or a hang-up of both directions counts as gone.
  short ready = WaitFor(fd_, POLLOUT, SteadyClock::now() + limit);
  return (ready & POLLOUT) != 0 && (ready & (POLLERR | POLLHUP)) == 0;
}

bool ConnectionStream::NoteResponseHead(std::string_view data) {
  if (response_started_ || !data.starts_with("HTTP/1.")) return false;
  // "HTTP/1.1 100 Continue" is an interim answer; the real one follows.
  if (data.size() > 9 && data[9] == '1') return false;
  response_started_ = true;
  std::string_view head = data.substr(0, data.find("\r\n\r\n"));
  streaming_ = head.find("\r\nTransfer-Encoding: chunked") != std::string_view::npos;
  return true;
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (broken_) return -1;
  std::string_view data(ptr, size);
  if (NoteResponseHead(data) || holding_) {
    held_.append(data);
    return static_cast<ssize_t>(size);
  }
  return Send(data) ? static_cast<ssize_t>(size) : -1;
}

bool ConnectionStream::Release() {
  holding_ = false;
  if (held_.empty()) return !broken_;
  return Send({});
}

bool ConnectionStream::Send(std::string_view data) {
  if (broken_) return false;
  // The long limit is for streamed answers only, whose client may read slowly for minutes.
  auto deadline = SteadyClock::now() + (streaming_ ? timeouts_.stream : timeouts_.write);
  iovec parts[2] = {{held_.data(), held_.size()}, {const_cast<char*>(data.data()), data.size()}};
  size_t first = 0;  // the first part not sent whole
  while (parts[0].iov_len + parts[1].iov_len > 0) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = 2 - first;
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n > 0) {
      Consume(parts, first, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && MaySendAgain(fd_, deadline)) continue;
    broken_ = true;
    return false;
  }
  held_.clear();
  return true;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = peer_.remote_ip;
  port = peer_.remote_port;
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = peer_.local_ip;
  port = peer_.local_port;
}

}  // namespace quirevo
