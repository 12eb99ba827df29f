/*
 * Plays a model service on a loopback port, answering requests with a fixed JSON answer or a
 * chunked event stream. SseUpstream owns the listener and one thread, which runs a Loop until
 * stop_ is set. Bytes go from OnEvent to TakeRequest, which answers at once or sets up a stream;
 * Pump then writes its events whenever the connection is in ready_, put there by a new stream, a
 * writable socket, a timer or an unfinished burst. Connections belong to the loop's thread, and
 * other threads see only the atomic counters.
 */
#include "relay/sse_upstream.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "relay/net.h"

namespace relay_bench {
namespace {

// A chunk as a model service streams it: one completion chunk per token.
constexpr std::string_view kEventHead =
    "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
    "\"model\":\"bench\",\"system_fingerprint\":\"fp_bench\",\"choices\":[{\"index\":0,"
    "\"delta\":{\"content\":\"";
// The blank line at the end closes the event. The finish and done events end the same way, so a
// stream with 20 content events holds 22 events for a reader that counts blank lines.
constexpr std::string_view kEventTail = "\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
constexpr std::string_view kFinishEvent =
    "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
    "\"model\":\"bench\",\"system_fingerprint\":\"fp_bench\",\"choices\":[{\"index\":0,"
    "\"delta\":{},\"logprobs\":null,\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":20,"
    "\"completion_tokens\":200,\"total_tokens\":220}}\n\n";
constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";
// Pump picks a word with next % 8, so that number must follow the length of this list.
constexpr const char* kWords[] = {" the",     " answer", " is", " in",
                                  " section", " four",   ",",   " see"};

// Events written in a row to one stream before the others get their turn.
constexpr int kBurst = 16;

std::string WholeAnswer() {
  // The 53-character sentence is repeated until 800 characters are reached: 16 times, 848
  // characters.
  std::string content;
  while (content.size() < 800) content += "The contract sets the payment terms in section four. ";
  std::string body =
      "{\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion\",\"created\":1700000000,"
      "\"model\":\"bench\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\","
      "\"content\":\"" +
      content +
      "\"},\"logprobs\":null,\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":20,"
      "\"completion_tokens\":160,\"total_tokens\":180},\"system_fingerprint\":\"fp_bench\"}";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Writes one HTTP chunk: the joined size in hexadecimal, the pieces, and a line break. The 14
// bytes of kDoneEvent get the size line "e". At least one piece must be non-empty, because a chunk
// of size 0 ends the body.
void AppendChunk(std::string& out, std::string_view a, std::string_view b = {},
                 std::string_view c = {}) {
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", a.size() + b.size() + c.size());
  out.append(size, static_cast<size_t>(n)).append(a).append(b).append(c).append("\r\n");
}

struct Conn {
  int fd = -1;
  std::string in;
  std::string out;
  // Bytes of out before this index are sent; out_at == out.size() means that nothing is pending.
  size_t out_at = 0;
  bool want_write = false;
  // True while the descriptor waits in ready_, which keeps Queue from adding it twice.
  bool queued = false;
  // The stream being answered: content events 0..events-1, then the end.
  bool streaming = false;
  int64_t events = 0;
  int64_t next = 0;
  int64_t gap_ns = 0;
  // When the next content event may go out, on the NowNs clock.
  int64_t due_ns = 0;
  bool timer_set = false;
};

class Loop {
 public:
  Loop(int listen_fd, const std::atomic<bool>& stop, std::atomic<int64_t>& connections,
       std::atomic<int64_t>& streamed, std::atomic<int64_t>& whole)
      : listen_fd_(listen_fd),
        stop_(stop),
        connections_(connections),
        streamed_(streamed),
        whole_(whole),
        whole_answer_(WholeAnswer()) {}

  void Run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd_, &ev);
    std::vector<epoll_event> events(256);
    while (!stop_.load(std::memory_order_relaxed)) {
      // The wait is at most 100 ms, which bounds how long a set stop_ can go unnoticed here.
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), Timeout());
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == listen_fd_) {
          Accept();
        } else {
          OnEvent(events[i].data.fd, events[i].events);
        }
      }
      FireTimers();
      std::deque<int> ready;
      // Works on a swapped-out list, so streams that queue themselves again in Pump wait for the
      // next round, after new socket events and timers have been looked at.
      ready.swap(ready_);
      for (int fd : ready) {
        // The connection may have been closed after it was queued; Find then gives null.
        if (Conn* c = Find(fd)) {
          c->queued = false;
          Pump(*c);
        }
      }
    }
    for (auto& c : conns_) {
      if (c) ::close(c->fd);
    }
    ::close(ep_);
  }

 private:
  int Timeout() const {
    if (!ready_.empty()) return 0;
    if (timers_.empty()) return 100;
    int64_t wait_ns = timers_.top().first - NowNs();
    if (wait_ns <= 0) return 0;
    // Rounds up, so 1.2 ms waits 2 ms. Rounding down would wake too early and spin with a timeout
    // of 0 until the event is due.
    return static_cast<int>(std::min<int64_t>(100, (wait_ns + 999'999) / 1'000'000));
  }

  Conn* Find(int fd) {
    return fd >= 0 && static_cast<size_t>(fd) < conns_.size() ? conns_[fd].get() : nullptr;
  }

  void Accept() {
    // The listener is non-blocking, so this takes connections until accept4 reports that none is
    // waiting.
    while (true) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      PrepareSocket(fd);
      connections_.fetch_add(1, std::memory_order_relaxed);
      // The table is indexed by descriptor. Growing it moves only the pointers, so references to
      // existing Conn objects stay valid.
      if (conns_.size() <= static_cast<size_t>(fd)) conns_.resize(fd + 1);
      conns_[fd] = std::make_unique<Conn>();
      conns_[fd]->fd = fd;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
  }

  // Destroys c itself. Callers must not touch the connection afterwards, which is why Flush and
  // TakeRequest report a close through their result.
  void Close(Conn& c) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    conns_[c.fd].reset();
  }

  void OnEvent(int fd, uint32_t what) {
    Conn* c = Find(fd);
    if (c == nullptr) return;
    if (what & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      char buffer[16384];
      while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          c->in.append(buffer, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        Close(*c);
        return;
      }
      // A request that arrives during an answer stays in c->in, so answers go out one at a time
      // and in order.
      if (!c->streaming && c->out_at == c->out.size() && !TakeRequest(*c)) return;
    }
    if (what & EPOLLOUT) {
      if (!Flush(*c)) return;
      if (c->out_at == c->out.size()) {
        if (c->streaming) {
          // Queued rather than pumped directly, so that a stream whose socket has room again takes
          // its turn among the others.
          Queue(*c);
        } else {
          TakeRequest(*c);
        }
      }
    }
  }

  void Queue(Conn& c) {
    if (c.queued) return;
    c.queued = true;
    ready_.push_back(c.fd);
  }

  // Starts answering the next complete request, if one has arrived. Returns false when the
  // connection was closed.
  bool TakeRequest(Conn& c) {
    size_t head_end = c.in.find("\r\n\r\n");
    if (head_end == std::string::npos) return true;
    std::string head = c.in.substr(0, head_end);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    int64_t length = NumberAfter(head, "content-length: ", 0);
    // A head of 120 bytes and a length of 50 make 120 + 4 + 50 = 174 bytes. A request without a
    // content length has an empty body.
    size_t total = head_end + 4 + static_cast<size_t>(length);
    if (c.in.size() < total) return true;
    std::string body = c.in.substr(head_end + 4, static_cast<size_t>(length));
    c.in.erase(0, total);
    c.out.clear();
    c.out_at = 0;
    bool stream = body.find("\"stream\":true") != std::string::npos ||
                  body.find("\"stream\": true") != std::string::npos;
    if (!stream) {
      whole_.fetch_add(1, std::memory_order_relaxed);
      c.out = whole_answer_;
      if (!Flush(c)) return false;
      // Goes on with a request that is already buffered, as no further socket event might announce
      // it.
      if (c.out_at == c.out.size()) return TakeRequest(c);
      return true;
    }
    streamed_.fetch_add(1, std::memory_order_relaxed);
    c.streaming = true;
    // The request body steers the stream: "events=200 gap_us=500" anywhere in it gives 200 events,
    // 500'000 ns apart. Without them it is 20 events with no gap.
    c.events = NumberAfter(body, "events=", 20);
    c.gap_ns = NumberAfter(body, "gap_us=", 0) * 1000;
    c.next = 0;
    c.due_ns = NowNs();
    c.out.assign(kStreamHead);
    Queue(c);
    return true;
  }

  // Writes what is buffered; returns false when the connection was closed.
  bool Flush(Conn& c) {
    while (c.out_at < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The rest stays in out; EPOLLOUT brings the connection back to Flush through OnEvent.
        if (!c.want_write) Watch(c, true);
        return true;
      }
      Close(c);
      return false;
    }
    if (c.want_write) Watch(c, false);
    return true;
  }

  void Watch(Conn& c, bool write) {
    c.want_write = write;
    epoll_event ev{};
    ev.events = write ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    ev.data.fd = c.fd;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Sends the stream's next events while the socket takes them and they are due.
  void Pump(Conn& c) {
    for (int burst = 0; c.streaming; ++burst) {
      if (c.out_at < c.out.size()) {
        if (!Flush(c)) return;
        if (c.out_at < c.out.size()) return;  // woken again by EPOLLOUT
      }
      // After kBurst rounds the stream goes to the back of the queue, so one fast reader cannot
      // hold up the others.
      if (burst == kBurst) {
        Queue(c);
        return;
      }
      // The first event and the closing events do not wait; only content events after the first
      // keep to the gap.
      if (c.gap_ns > 0 && c.next > 0 && c.next < c.events && NowNs() < c.due_ns) {
        if (!c.timer_set) {
          c.timer_set = true;
          timers_.push({c.due_ns, c.fd});
        }
        return;
      }
      if (c.out_at == c.out.size()) {
        c.out.clear();
        c.out_at = 0;
      }
      if (c.next < c.events) {
        AppendChunk(c.out, kEventHead, kWords[c.next % 8], kEventTail);
        ++c.next;
        // Adds to the planned time, not to the current one, so event k is due at the start plus k
        // gaps and a late event does not delay those after it.
        c.due_ns += c.gap_ns;
      } else {
        // The end goes out together, as services send it.
        AppendChunk(c.out, kFinishEvent);
        AppendChunk(c.out, kDoneEvent);
        c.out.append("0\r\n\r\n");
        c.streaming = false;
      }
      if (!Flush(c)) return;
    }
    // If the end of the stream is still partly unsent, OnEvent takes the next request once the
    // rest is out.
    if (c.out_at == c.out.size()) TakeRequest(c);
  }

  void FireTimers() {
    int64_t now = NowNs();
    while (!timers_.empty() && timers_.top().first <= now) {
      int fd = timers_.top().second;
      timers_.pop();
      // Timers are not removed when a connection closes, so an entry may be stale. A wake-up that
      // comes too early does no harm, as Pump checks due_ns again.
      if (Conn* c = Find(fd); c != nullptr && c->timer_set) {
        c->timer_set = false;
        Queue(*c);
      }
    }
  }

  int listen_fd_;
  const std::atomic<bool>& stop_;
  std::atomic<int64_t>& connections_;
  std::atomic<int64_t>& streamed_;
  std::atomic<int64_t>& whole_;
  const std::string whole_answer_;
  int ep_ = -1;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::deque<int> ready_;
  using Timer = std::pair<int64_t, int>;
  // std::greater puts the earliest due time on top; the default order would put the latest there.
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
};

}  // namespace

SseUpstream::SseUpstream() {
  listen_fd_ = ListenLoopback(port_);
  // Started last, when the port is already known. If listening failed there is no thread, and the
  // destructor has nothing to join.
  if (listen_fd_ >= 0) thread_ = std::thread([this] { Serve(); });
}

SseUpstream::~SseUpstream() {
  stop_ = true;
  // The loop uses the listener until it returns, so the join has to come before the close.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// The three counters are read one after another, so while requests arrive they need not belong to
// the same moment.
UpstreamCounts SseUpstream::Counts() const {
  return {connections_.load(), streamed_.load(), whole_.load()};
}

void SseUpstream::Serve() { Loop(listen_fd_, stop_, connections_, streamed_, whole_).Run(); }

}  // namespace relay_bench
