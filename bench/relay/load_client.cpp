/*
 * Drives a set of HTTP/1.1 connections through an epoll state machine and picks quantiles from the
 * timings. Run starts the sessions that are due and hands socket events to OnEvent, which sends
 * through Send and feeds received bytes to Parse. Parse follows the answer's framing and ends in
 * Complete, which judges the answer and lets Next start another request on the same session.
 * Broken deals with connections that end early. These handlers call each other on one thread and
 * share started_ and in_flight_, so a path that ends a request must lower in_flight_ exactly once.
 */
#include "relay/load_client.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "relay/net.h"

namespace relay_bench {
namespace {

// Where a session stands in its current request. kStart means that no request is outstanding, with
// or without an open connection; chunked bodies cycle through kChunkSize, kChunkData and kChunkEnd
// until a zero size leads to kTrailer.
enum class State {
  kStart,
  kConnecting,
  kHead,
  kLengthBody,
  kCloseBody,
  kChunkSize,
  kChunkData,
  kChunkEnd,
  kTrailer
};

struct Session {
  int fd = -1;
  int64_t start_at_ns = 0;
  State state = State::kStart;
  size_t out_at = 0;
  // Mirrors whether EPOLLOUT is registered, so that Watch can skip needless epoll_ctl calls.
  bool want_write = false;
  // Received bytes that Parse has not consumed yet, such as half a header block.
  std::string in;
  // The answer being read.
  bool received = false;  // any byte of it arrived
  int status = 0;
  bool close_after = false;
  // Bytes still to come of a length-delimited body or of the current chunk.
  int64_t remaining = 0;
  int64_t sent_ns = 0;
  int64_t first_event_ns = 0;
  int64_t events = 0;
  char prev = 0;
};

class Driver {
 public:
  explicit Driver(const ClientPlan& plan) : plan_(plan) {}

  ClientResult Run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    int64_t begin = NowNs();
    // Sized once: epoll events carry the index, and handlers hold Session references across nested
    // calls, so the vector must not grow later.
    sessions_.resize(static_cast<size_t>(plan_.connections));
    for (size_t i = 0; i < sessions_.size(); ++i) {
      sessions_[i].start_at_ns = begin + static_cast<int64_t>(i) * plan_.stagger_ns;
    }
    deadline_ns_ = plan_.duration_ns > 0 ? begin + plan_.duration_ns : 0;
    int64_t last_progress = begin;
    int64_t done_before = 0;
    std::vector<epoll_event> events(256);
    while (!Finished()) {
      int64_t now = NowNs();
      int timeout = 50;
      for (size_t i = 0; i < sessions_.size(); ++i) {
        Session& s = sessions_[i];
        // Also picks up sessions whose connection was lost while idle or could not be opened; both
        // sit in kStart without a descriptor.
        if (s.state != State::kStart || s.fd >= 0) continue;
        if (s.start_at_ns <= now) {
          if (MayStart()) Begin(i);
        } else {
          // Rounds down: a start 3.7 ms away waits at most 3 ms, and one less than 1 ms away polls
          // without sleeping.
          timeout = std::min<int>(timeout, static_cast<int>((s.start_at_ns - now) / 1'000'000));
        }
      }
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
      for (int k = 0; k < n; ++k) OnEvent(events[k].data.u32, events[k].events);
      // Failures count as progress too; the run is cut off only when no request has ended for 120
      // s.
      int64_t done = result_.answers + result_.failures;
      if (done != done_before) {
        done_before = done;
        last_progress = NowNs();
      } else if (NowNs() - last_progress > 120'000'000'000) {
        Fail(0, "no progress for 120 s");
        break;
      }
    }
    result_.elapsed_ns = NowNs() - begin;
    for (Session& s : sessions_) {
      if (s.fd >= 0) ::close(s.fd);
    }
    ::close(ep_);
    return result_;
  }

 private:
  bool MayStart() const {
    if (plan_.answers > 0 && started_ >= plan_.answers) return false;
    if (deadline_ns_ > 0 && NowNs() >= deadline_ns_) return false;
    return true;
  }

  bool Finished() const {
    // Answers under way are read to their end even when the deadline has passed.
    if (in_flight_ > 0) return false;
    if (plan_.answers > 0) return result_.answers + result_.failures >= plan_.answers;
    return deadline_ns_ > 0 && NowNs() >= deadline_ns_;
  }

  void Fail(size_t i, const std::string& why) {
    ++result_.failures;
    if (result_.first_failure.empty()) result_.first_failure = why;
    (void)i;
  }

  // Sends the next request on a session, connecting first when it has no connection.
  void Begin(size_t i) {
    Session& s = sessions_[i];
    ++started_;
    ++in_flight_;
    s.received = false;
    s.status = 0;
    s.close_after = false;
    s.events = 0;
    s.first_event_ns = 0;
    s.prev = 0;
    s.out_at = 0;
    if (s.fd < 0) {
      s.fd = ConnectLoopback(plan_.port);
      if (s.fd < 0) {
        // started_ stays raised, so a failed attempt uses up one of the planned answers.
        --in_flight_;
        Fail(i, "connect failed");
        return;
      }
      s.in.clear();
      s.state = State::kConnecting;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.u32 = static_cast<uint32_t>(i);
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev);
      // Matches the EPOLLOUT just registered, so that the later Watch(i, false) in Send really
      // removes it.
      s.want_write = true;
      return;
    }
    s.state = State::kHead;
    Send(i);
  }

  void Watch(size_t i, bool write) {
    Session& s = sessions_[i];
    if (s.want_write == write) return;
    s.want_write = write;
    epoll_event ev{};
    ev.events = write ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev);
  }

  void Send(size_t i) {
    Session& s = sessions_[i];
    // Send runs only once the connection is up, so connect time stays out of the first-event
    // latency.
    if (s.out_at == 0) s.sent_ns = NowNs();
    while (s.out_at < plan_.request.size()) {
      ssize_t n = ::send(s.fd, plan_.request.data() + s.out_at, plan_.request.size() - s.out_at,
                         MSG_NOSIGNAL);
      if (n > 0) {
        s.out_at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Watch(i, true);
        return;
      }
      Broken(i);
      return;
    }
    // A socket with room is reported writable on every wait, so EPOLLOUT has to go once the
    // request is out.
    Watch(i, false);
  }

  void Drop(size_t i) {
    Session& s = sessions_[i];
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd, nullptr);
    ::close(s.fd);
    s.fd = -1;
    s.want_write = false;
    s.state = State::kStart;
  }

  // The connection ended before the answer did. A keep-alive connection the server closed
  // before answering is opened again for the same request.
  void Broken(size_t i) {
    Session& s = sessions_[i];
    // Both flags are taken before Drop, which resets the state to kStart.
    bool retry = !s.received && s.state == State::kHead;
    bool close_body = s.state == State::kCloseBody;
    Drop(i);
    // A body with neither length nor chunks ends with its connection, so this is its normal end.
    // Complete lowers in_flight_ itself.
    if (close_body) {
      Complete(i);
      return;
    }
    --in_flight_;
    if (retry) {
      // Takes the count back, as Begin raises it again for the same request.
      --started_;
      Begin(i);
      return;
    }
    Fail(i, "connection ended before the answer");
    Next(i);
  }

  void OnEvent(size_t i, uint32_t what) {
    Session& s = sessions_[i];
    if (s.fd < 0) return;
    if (s.state == State::kConnecting && (what & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      // Writability only says that the non-blocking connect is over; SO_ERROR tells whether it
      // worked.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        Drop(i);
        --in_flight_;
        Fail(i, std::string("connect: ") + std::strerror(err));
        Next(i);
        return;
      }
      s.state = State::kHead;
      Send(i);
      return;
    }
    if ((what & EPOLLOUT) && s.out_at < plan_.request.size()) Send(i);
    if (s.fd < 0 || !(what & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    char buffer[65536];
    while (s.fd >= 0) {
      ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        s.received = true;
        s.in.append(buffer, static_cast<size_t>(n));
        Parse(i);
        // A short read has most likely emptied the socket. Epoll is level-triggered here and
        // reports whatever is left.
        if (static_cast<size_t>(n) < sizeof buffer) return;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (s.state == State::kStart) {
        Drop(i);  // an idle connection closed by the server
      } else {
        Broken(i);
      }
      return;
    }
  }

  // Counts events: an event ends at an empty line ("\n\n").
  void Body(Session& s, const char* data, size_t size) {
    const char* p = data;
    const char* end = data + size;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) {
        s.prev = 0;
        return;
      }
      if (nl == p && s.prev == '\n') {
        Event(s);
        s.prev = 0;
      } else {
        s.prev = '\n';
      }
      p = nl + 1;
    }
  }

  void Event(Session& s) {
    if (s.events++ == 0) s.first_event_ns = NowNs();
  }

  // Consumes what is complete in s.in and keeps the rest for the next read. Complete may start the
  // next request or reconnect within this loop, so each round looks at the state afresh.
  void Parse(size_t i) {
    Session& s = sessions_[i];
    size_t at = 0;
    while (s.fd >= 0) {
      if (s.state == State::kHead) {
        size_t end = s.in.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        std::string head = s.in.substr(at, end - at);
        at = end + 4;
        // Header names are case-insensitive, so the head is lowered once and the search keys below
        // are lower case.
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s.status = static_cast<int>(NumberAfter(head, "http/1.1 ", 0));
        s.close_after = head.find("\r\nconnection: close") != std::string::npos;
        if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
          s.state = State::kChunkSize;
        } else if (head.find("\r\ncontent-length: ") != std::string::npos) {
          s.remaining = NumberAfter(head, "\r\ncontent-length: ", 0);
          s.state = State::kLengthBody;
          // No body byte will come to trigger the end, so an empty body completes here.
          if (s.remaining == 0) Complete(i);
        } else {
          s.state = State::kCloseBody;
          s.close_after = true;
        }
      } else if (s.state == State::kLengthBody || s.state == State::kChunkData ||
                 s.state == State::kCloseBody) {
        size_t take = s.in.size() - at;
        if (s.state != State::kCloseBody) take = std::min<size_t>(take, s.remaining);
        if (take == 0) break;
        Body(s, s.in.data() + at, take);
        at += take;
        s.remaining -= static_cast<int64_t>(take);
        if (s.state == State::kCloseBody) break;
        if (s.remaining > 0) break;
        if (s.state == State::kLengthBody) {
          Complete(i);
        } else {
          s.state = State::kChunkEnd;
        }
      } else if (s.state == State::kChunkEnd) {
        // The line break after a chunk's data may be split between two reads.
        if (s.in.size() - at < 2) break;
        at += 2;
        s.state = State::kChunkSize;
      } else if (s.state == State::kChunkSize || s.state == State::kTrailer) {
        size_t end = s.in.find("\r\n", at);
        if (end == std::string::npos) break;
        std::string line = s.in.substr(at, end - at);
        at = end + 2;
        if (s.state == State::kTrailer) {
          if (line.empty()) Complete(i);
          continue;
        }
        // The size is hexadecimal and parsing stops at the first other character: "1f4;x=1" gives
        // 500 and drops the extension.
        s.remaining = static_cast<int64_t>(std::strtoll(line.c_str(), nullptr, 16));
        s.state = s.remaining == 0 ? State::kTrailer : State::kChunkData;
      } else {
        break;  // kStart: bytes after a complete answer are not expected
      }
    }
    // A reconnect inside Complete may have emptied s.in already; erase clamps the count to what is
    // there.
    if (s.fd >= 0) s.in.erase(0, at);
  }

  void Complete(size_t i) {
    Session& s = sessions_[i];
    --in_flight_;
    s.state = State::kStart;
    if (s.status != 200) {
      Fail(i, "status " + std::to_string(s.status));
    } else if (plan_.expected_events > 0 && s.events != plan_.expected_events) {
      Fail(i, std::to_string(s.events) + " events instead of " +
                  std::to_string(plan_.expected_events));
    } else {
      ++result_.answers;
      result_.events += s.events;
      if (s.events > 0) result_.first_event_ns.push_back(s.first_event_ns - s.sent_ns);
    }
    // Dropped before Next, so that Begin opens a new connection. After a body ended by the close,
    // Broken has already dropped it and fd is -1.
    if (s.close_after && s.fd >= 0) Drop(i);
    Next(i);
  }

  void Next(size_t i) {
    if (MayStart()) Begin(i);
  }

  const ClientPlan& plan_;
  int ep_ = -1;
  std::vector<Session> sessions_;
  int64_t deadline_ns_ = 0;
  // While the loop runs, started_ equals in_flight_ plus the answers and failures in result_.
  int64_t started_ = 0;
  int64_t in_flight_ = 0;
  ClientResult result_;
};

}  // namespace

ClientResult RunClients(const ClientPlan& plan) { return Driver(plan).Run(); }

// Takes the nearest rank, on its own copy so the caller's order stays: for 10, 20, 30, 40 and q =
// 0.5 the index is int(0.5 * 3 + 0.5) = 2, which gives 30.
double Quantile(std::vector<int64_t> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return static_cast<double>(values[std::min(at, values.size() - 1)]);
}

}  // namespace relay_bench
