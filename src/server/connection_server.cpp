#include "server/connection_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "server/connection_workers.h"
#include "server/process_limits.h"
#include "util/error.h"
#include "util/log.h"

namespace quirevo {
namespace {

// The request a worker is answering on this thread, for the library's error handler.
thread_local ConnectionStream* current_stream = nullptr;
// What every request of that request's connection is refused with, or null.
thread_local const std::string* current_refusal = nullptr;

constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kRefusalTime = std::chrono::seconds(10);  // to write a refusal
constexpr auto kLingerTime = std::chrono::seconds(2);    // to read what follows a refusal
constexpr uint64_t kMaxDiscard = 1 << 20;
constexpr int kBusyRetryAfter = 2;
constexpr auto kTrimEvery = std::chrono::seconds(5);
// How long a worker that answered a request waits for the same client's next one before the
// connection goes back to the watcher. Short: it holds a worker.
constexpr auto kFollowUpWait = std::chrono::milliseconds(1);

void AddressText(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// Writes at most one line a second for a kind of event that a flood repeats, with the number
// of events the quiet time left out.
class QuietLog {
 public:
  template <typename... Args>
  void Note(fmt::format_string<Args...> f, Args&&... args) {
    auto now = SteadyClock::now();
    if (now - last_ < std::chrono::seconds(1)) {
      ++skipped_;
      return;
    }
    std::string line = fmt::format(f, std::forward<Args>(args)...);
    if (skipped_ > 0) line += fmt::format(" (and {} more like it)", skipped_);
    skipped_ = 0;
    last_ = now;
    LogLine(line);
  }

 private:
  SteadyClock::time_point last_{};
  size_t skipped_ = 0;
};

}  // namespace

struct ConnectionServer::Connection {
  enum class Phase { kIdle, kHead, kRefusing, kLingering };

  int fd = -1;
  std::string buffer;  // bytes read and not consumed by a request
  size_t scanned = 0;  // where the search for the end of the header block goes on
  PeerAddress peer;
  bool checked = false;                // whether the connection check has run
  std::optional<std::string> refusal;  // its verdict: the reply to every request, or nothing
  Phase phase = Phase::kIdle;
  SteadyClock::time_point since;
  SteadyClock::time_point deadline;
  std::string out;  // a refusal being written
  size_t out_pos = 0;
  uint64_t discarded = 0;
  size_t served = 0;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

class ConnectionServer::Watcher {
 public:
  Watcher(ConnectionServer& server, const ConnectionLimits& limits)
      : server_(server),
        limits_(limits),
        pool_(std::make_unique<ConnectionWorkers>(limits.workers, limits.workers)) {}

  ~Watcher() {
    Finish();
    for (int fd : {epoll_, wake_, spare_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::string Run(int listen_fd) {
    listen_ = listen_fd;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // A descriptor held in reserve: when the process runs out, closing it makes room to accept
    // and shut a connection, so the listener does not spin on a client it cannot take.
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) return std::string("epoll: ") + ErrnoText(errno);
    Watch(listen_, EPOLLIN, EPOLL_CTL_ADD);
    Watch(wake_, EPOLLIN, EPOLL_CTL_ADD);

    epoll_event events[128];
    next_sweep_ = SteadyClock::now() + kTick;
    last_trim_ = SteadyClock::now();
    while (!stop_) {
      int n = ::epoll_wait(epoll_, events, 128, static_cast<int>(kTick.count()));
      if (n < 0 && errno != EINTR) return std::string("epoll: ") + ErrnoText(errno);
      for (int i = 0; i < n; ++i) Handle(events[i].data.fd);
      open_count_ = open_.size();
      Housekeep(SteadyClock::now());
    }
    return "http: Server closed";
  }

  void Stop() {
    stop_ = true;
    Wake();
  }

  // Stops and waits for the requests being answered; their connections are closed.
  void Finish() {
    stop_ = true;
    pool_.reset();
  }

  // Called by a worker when its connection stays open for another request.
  void GiveBack(std::unique_ptr<Connection> connection) {
    if (stop_) return;
    {
      std::lock_guard lock(returned_mutex_);
      returned_.push_back(std::move(connection));
    }
    Wake();
  }

  void NoteActivity() { ++activity_; }

  bool Stopping() const { return stop_; }

  ConnectionStats Stats() const {
    ConnectionStats s;
    s.open_connections = open_count_;
    if (pool_) {
      s.worker_threads = pool_->Threads();
      s.busy_workers = pool_->Busy();
    }
    s.refused_busy = refused_busy_;
    return s;
  }

 private:
  void Wake() {
    uint64_t one = 1;
    if (wake_ >= 0) [[maybe_unused]]
      auto n = ::write(wake_, &one, sizeof one);
  }

  void Handle(int fd) {
    try {
      if (fd == listen_) {
        Accept();
      } else if (fd == wake_) {
        Adopt();
      } else {
        OnEvent(fd);
      }
    } catch (const std::exception& e) {
      // Out of memory: the connection at hand is dropped; serving goes on.
      if (fd != listen_ && fd != wake_) Close(fd);
    }
  }

  // Drops connections past their time, and gives freed memory back when the server is quiet.
  void Housekeep(SteadyClock::time_point now) {
    if (now >= next_sweep_) {
      Sweep(now);
      next_sweep_ = now + kTick;
    }
    if (now - last_trim_ >= kTrimEvery && activity_.exchange(0) > 0 && pool_->Busy() == 0) {
      // Freed request buffers stay with the allocator otherwise; a quiet server gives them
      // back, so memory returns near its idle size after a burst of large or hostile requests.
      ReturnFreedMemory();
      last_trim_ = now;
    }
  }

  bool Watch(int fd, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(epoll_, op, fd, &ev) == 0;
  }

  void Accept() {
    for (int k = 0; k < 64; ++k) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        Hold(NewConnection(fd, addr), limits_.header_timeout);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if ((errno == EMFILE || errno == ENFILE) && MakeRoom()) continue;
      accept_log_.Note("[SERVER] accept: {}", ErrnoText(errno));
      return;
    }
  }

  // Out of descriptors: the connection waiting longest gives way to the new client; true when
  // one did. Without any, the spare descriptor makes room to accept and shut the client, so
  // the listener does not spin on a client it cannot take.
  bool MakeRoom() {
    if (EvictOldest()) return true;
    int why = errno;
    if (spare_ >= 0) {
      ::close(spare_);
      int refused = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (refused >= 0) ::close(refused);
      spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    errno = why;
    return false;
  }

  std::unique_ptr<Connection> NewConnection(int fd, const sockaddr_storage& addr) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    AddressText(addr, c->peer.remote_ip, c->peer.remote_port);
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
      AddressText(local, c->peer.local_ip, c->peer.local_port);
    }
    return c;
  }

  // Takes the connections workers gave back.
  void Adopt() {
    uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
    std::vector<std::unique_ptr<Connection>> back;
    {
      std::lock_guard lock(returned_mutex_);
      back.swap(returned_);
    }
    for (auto& c : back) Hold(std::move(c), limits_.keep_alive_timeout);
  }

  // Watches a connection until its next request head is complete. A connection without bytes
  // waits up to idle_limit for its first one; the header block must then come in time.
  void Hold(std::unique_ptr<Connection> c, std::chrono::seconds idle_limit) {
    auto now = SteadyClock::now();
    c->since = now;
    c->scanned = 0;
    c->phase = c->buffer.empty() ? Connection::Phase::kIdle : Connection::Phase::kHead;
    c->deadline = now + (c->buffer.empty() ? idle_limit : limits_.header_timeout);
    int fd = c->fd;
    if (!Watch(fd, EPOLLIN, EPOLL_CTL_ADD)) return;
    Connection& held = *c;
    open_[fd] = std::move(c);
    if (!held.buffer.empty()) Examine(held);
  }

  void OnEvent(int fd) {
    auto it = open_.find(fd);
    if (it == open_.end()) return;
    Connection& c = *it->second;
    switch (c.phase) {
      case Connection::Phase::kIdle:
      case Connection::Phase::kHead: ReadHead(c); break;
      case Connection::Phase::kRefusing: Flush(c); break;
      case Connection::Phase::kLingering: Drain(c); break;
    }
  }

  void ReadHead(Connection& c) {
    char chunk[16 << 10];
    for (;;) {
      // One byte past the limit is enough to know the block is too large.
      size_t room = kMaxHeadBytes + 1 - std::min(c.buffer.size(), kMaxHeadBytes + 1);
      if (room == 0) break;
      ssize_t n = ::recv(c.fd, chunk, std::min(sizeof chunk, room), 0);
      if (n > 0) {
        if (c.phase == Connection::Phase::kIdle) {
          c.phase = Connection::Phase::kHead;
          c.deadline = SteadyClock::now() + limits_.header_timeout;
        }
        c.buffer.append(chunk, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < std::min(sizeof chunk, room)) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // The client left (or failed) before it finished a request.
      Close(c.fd);
      return;
    }
    Examine(c);
  }

  void Examine(Connection& c) {
    size_t before = c.buffer.size();
    SkipLeadingBlankLines(c.buffer);
    if (c.buffer.size() != before) c.scanned = 0;
    size_t end = FindHeadEnd(c.buffer, c.scanned);
    if (end == 0) {
      if (c.buffer.size() > kMaxHeadBytes) Refuse(c, HeadTooLarge(), 0);
      return;
    }
    if (end > kMaxHeadBytes) {
      Refuse(c, HeadTooLarge(), 0);
      return;
    }
    auto head = InspectHead(c.buffer, end, limits_.max_body_bytes);
    if (!head) {
      Refuse(c, head.error(), 0);
      return;
    }
    Dispatch(c, *head);
  }

  void Dispatch(Connection& c, const RequestHead& head) {
    int fd = c.fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    Connection* raw = open_[fd].release();
    open_.erase(fd);
    ConnectionWorkers::Task task = [this, raw, head] {
      server_.ServeRequest(std::unique_ptr<Connection>(raw), head);
    };
    ++activity_;
    if (pool_ && pool_->TrySubmit(task)) return;
    // Every worker is busy and the queue is full (or no worker can be started).
    std::unique_ptr<Connection> back(raw);
    if (!Watch(fd, EPOLLIN, EPOLL_CTL_ADD)) return;
    Connection& held = *back;
    open_[fd] = std::move(back);
    ++refused_busy_;
    Refuse(held, {503, "server_busy", "the server is busy; retry shortly"}, kBusyRetryAfter);
  }

  void Refuse(Connection& c, const HeadRefusal& refusal, int retry_after_s) {
    refusal_log_.Note("[REFUSED] {} from {}:{}: {}", refusal.status, c.peer.remote_ip,
                      c.peer.remote_port, refusal.message);
    ++activity_;
    c.out = RefusalResponse(refusal, retry_after_s);
    c.out_pos = 0;
    std::string().swap(c.buffer);
    c.phase = Connection::Phase::kRefusing;
    c.deadline = SteadyClock::now() + kRefusalTime;
    Watch(c.fd, EPOLLOUT, EPOLL_CTL_MOD);
    Flush(c);
  }

  void Flush(Connection& c) {
    while (c.out_pos < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_pos += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      Close(c.fd);
      return;
    }
    // Closing at once with unread request bytes would reset the connection and could destroy
    // the answer before the client reads it: end our side and read what still comes, briefly.
    ::shutdown(c.fd, SHUT_WR);
    std::string().swap(c.out);
    c.phase = Connection::Phase::kLingering;
    c.deadline = SteadyClock::now() + kLingerTime;
    Watch(c.fd, EPOLLIN, EPOLL_CTL_MOD);
  }

  void Drain(Connection& c) {
    char chunk[16 << 10];
    for (;;) {
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        c.discarded += static_cast<uint64_t>(n);
        if (c.discarded > kMaxDiscard) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      break;
    }
    Close(c.fd);
  }

  void Close(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    open_.erase(fd);
  }

  void Sweep(SteadyClock::time_point now) {
    std::vector<int> expired;
    for (const auto& [fd, c] : open_) {
      if (c->deadline <= now) expired.push_back(fd);
    }
    // Slow senders and idle connections are dropped without an answer.
    for (int fd : expired) Close(fd);
  }

  bool EvictOldest() {
    auto oldest = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (oldest == open_.end() || it->second->since < oldest->second->since) oldest = it;
    }
    if (oldest == open_.end()) return false;
    Close(oldest->first);
    return true;
  }

  ConnectionServer& server_;
  ConnectionLimits limits_;
  int listen_ = -1;
  int epoll_ = -1;
  int wake_ = -1;
  int spare_ = -1;
  SteadyClock::time_point next_sweep_;
  SteadyClock::time_point last_trim_;
  std::unordered_map<int, std::unique_ptr<Connection>> open_;
  std::mutex returned_mutex_;
  std::vector<std::unique_ptr<Connection>> returned_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> open_count_{0};
  std::atomic<size_t> refused_busy_{0};
  std::atomic<size_t> activity_{0};
  QuietLog accept_log_;
  QuietLog refusal_log_;
  // Last, so it is destroyed first: its tasks give connections back through the members above.
  std::unique_ptr<ConnectionWorkers> pool_;
};

ConnectionServer::ConnectionServer(ConnectionLimits limits)
    : limits_(limits),
      out_of_resources_(RefusalResponse(
          {503, "server_busy", "the server is out of resources; retry shortly"}, kBusyRetryAfter)),
      watcher_(std::make_unique<Watcher>(*this, limits_)) {
  // A chunked body over the limit fails the library's read, which it answers as a bad request;
  // the client learns the real reason.
  set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (current_stream == nullptr || !current_stream->BodyTooLarge()) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 413;
    HeadRefusal refusal{
        413, "request_too_large",
        fmt::format("request body too large: limit {} bytes", current_stream->max_body())};
    res.set_content(RefusalBody(refusal), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
}

ConnectionServer::~ConnectionServer() {
  // Workers still answering use the watcher; they finish before it goes.
  watcher_->Finish();
  watcher_.reset();
}

std::string ConnectionServer::Serve(int listen_fd) {
  // The library ends a streamed answer as soon as it sees no listening socket.
  svr_sock_ = listen_fd;
  std::string why = watcher_->Run(listen_fd);
  svr_sock_ = INVALID_SOCKET;
  return why;
}

void ConnectionServer::Shutdown() { watcher_->Stop(); }

ConnectionStats ConnectionServer::Stats() const { return watcher_->Stats(); }

const std::string* ConnectionServer::CurrentRefusal() { return current_refusal; }

int ConnectionServer::CurrentSocket() {
  return current_stream != nullptr ? current_stream->socket() : -1;
}

void ConnectionServer::SendHeld() {
  if (current_stream != nullptr) current_stream->Release();
}

void ConnectionServer::HoldRest() {
  if (current_stream != nullptr) current_stream->Hold();
}

void ConnectionServer::ServeRequest(std::unique_ptr<Connection> c, RequestHead head) {
  // A client that sends its next request at once (a client in a loop, a page asking for its
  // sources after an answer) is served on this worker, without a round through the watcher.
  for (;;) {
    if (!ServeOne(*c, head)) return;
    std::optional<RequestHead> next = NextHead(*c);
    if (!next) break;
    head = *next;
  }
  watcher_->GiveBack(std::move(c));
}

bool ConnectionServer::ServeOne(Connection& c, const RequestHead& head) {
  bool answered = false;
  try {
    // Once per connection, on a worker: the watcher thread that accepts connections never waits
    // for it, and connections that never send a request never cost it.
    if (!c.checked) {
      if (check_) c.refusal = check_(c.peer);
      c.checked = true;
    }
    ConnectionStream stream(c.fd, std::move(c.buffer), c.peer, limits_.stream);
    stream.BeginRequest(head, limits_.max_body_bytes);
    ++c.served;
    bool close_after = c.served >= limits_.max_requests_per_connection;
    bool closed = false;
    current_stream = &stream;
    current_refusal = c.refusal ? &*c.refusal : nullptr;
    try {
      // A method the library does not know was parsed under a stand-in; the handlers see the
      // request's own.
      process_request(stream, close_after, closed, [&head](httplib::Request& req) {
        if (!head.unknown_method.empty()) req.method = head.unknown_method;
      });
    } catch (...) {
      // What the answer wrote before the failure still leaves; a refusal after it would not
      // parse.
      answered = stream.ResponseStarted();
      if (answered) stream.Release();
      current_stream = nullptr;
      current_refusal = nullptr;
      throw;
    }
    current_stream = nullptr;
    current_refusal = nullptr;
    stream.Release();
    watcher_->NoteActivity();
    // A connection whose request was not read to its end cannot carry another one.
    if (closed || close_after || stream.Broken() || !stream.RequestComplete()) return false;
    c.buffer = stream.TakeBuffered();
    return true;
  } catch (...) {
    // Out of memory or threads half-way: the request is refused and the process serves on. The
    // refusal was written at start, so sending it needs no memory.
    if (!answered) {
      [[maybe_unused]] auto n =
          ::send(c.fd, out_of_resources_.data(), out_of_resources_.size(), MSG_NOSIGNAL);
    }
    return false;
  }
}

std::optional<RequestHead> ConnectionServer::NextHead(Connection& c) {
  if (watcher_->Stopping()) return std::nullopt;
  SkipLeadingBlankLines(c.buffer);
  size_t scanned = 0;
  size_t end = FindHeadEnd(c.buffer, scanned);
  if (end == 0 && c.buffer.size() <= kMaxHeadBytes) {
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kFollowUpWait.count())) != 1) return std::nullopt;
    char chunk[16 << 10];
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    // A close, an error or nothing after all: the watcher sees to it.
    if (n <= 0) return std::nullopt;
    c.buffer.append(chunk, static_cast<size_t>(n));
    SkipLeadingBlankLines(c.buffer);
    end = FindHeadEnd(c.buffer, scanned);
  }
  // A head still incomplete, too large or refused goes the watcher's way, with its time limits
  // and refusals.
  if (end == 0 || end > kMaxHeadBytes) return std::nullopt;
  auto head = InspectHead(c.buffer, end, limits_.max_body_bytes);
  if (!head) return std::nullopt;
  return *head;
}

}  // namespace quirevo
