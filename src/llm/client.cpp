#include "llm/client.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <mutex>
#include <span>
#include <vector>

#include "llm/call_limit.h"
#include "util/parallel.h"
#include "util/redact.h"
#include "util/text.h"

namespace quirevo {

// A transfer handle, the multi handle it runs on and the descriptor that wakes its event loop,
// kept together between exchanges.
struct TransferHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  int wake = -1;  // an eventfd; -1 when none could be made (a stop is then seen within a second)
};

namespace {

TransferHandles NewHandles() {
  return TransferHandles{curl_easy_init(), curl_multi_init(),
                         ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
}

void FreeHandles(TransferHandles h) {
  if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  if (h.easy != nullptr) curl_easy_cleanup(h.easy);
  if (h.wake >= 0) ::close(h.wake);
}

}  // namespace

// The idle transfer handles of finished exchanges, and a libcurl share handle holding the DNS
// cache and TLS sessions of every exchange. A pair of handles carries its own event loop and its
// own connection cache: the next exchange that takes the pair reuses its open connection to the
// upstream. The connection cache itself is not shared between pairs: libcurl does not support
// sharing connections between threads, and 20 exchanges at once crashed in libcurl's poll when
// it was.
class ConnectionPool {
 public:
  ConnectionPool() {
    static const bool initialised = [] {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      return true;
    }();
    (void)initialised;
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionPool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~ConnectionPool() {
    for (TransferHandles h : idle_) FreeHandles(h);
    curl_share_cleanup(share_);
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  CURLSH* handle() const { return share_; }

  // An idle pair of transfer handles, or a new one (members null when libcurl cannot make one).
  TransferHandles Acquire() {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        TransferHandles h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return NewHandles();
  }

  // Takes handles back after their exchange; beyond kMaxIdle pairs they are freed.
  void Release(TransferHandles h) {
    {
      std::lock_guard lock(idle_mutex_);
      if (idle_.size() < std::max(kMaxIdle, UpstreamCallLimit())) {
        idle_.push_back(h);
        return;
      }
    }
    FreeHandles(h);
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionPool*>(self)->mutexes_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnectionPool*>(self)->mutexes_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  // Idle pairs kept, each with its open connection: at least as many as calls may be in flight,
  // or a wide indexing run would close a connection after almost every exchange.
  static constexpr size_t kMaxIdle = 64;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> mutexes_;
  std::mutex idle_mutex_;
  std::vector<TransferHandles> idle_;
};

Client::Client(std::string base_url, std::string api_key, std::string model, UpstreamLimits limits)
    : BaseURL(std::move(base_url)),
      APIKey(std::move(api_key)),
      Model(std::move(model)),
      Limits(limits),
      pool(std::make_shared<ConnectionPool>()) {}

Client::Client(const Client& client, std::string model, std::stop_token stop,
               int64_t context_tokens, std::shared_ptr<UpstreamCallShare> share)
    : BaseURL(client.BaseURL),
      APIKey(client.APIKey),
      Model(std::move(model)),
      Limits(client.Limits),
      Stop(std::move(stop)),
      ContextTokens(context_tokens),
      Share(std::move(share)),
      pool(client.pool) {}

Client Client::WithStop(std::stop_token stop) const {
  return Client(*this, Model, std::move(stop), ContextTokens, Share);
}

Client Client::WithContextTokens(int64_t tokens) const {
  return Client(*this, Model, Stop, tokens, Share);
}

Client Client::WithModel(std::string model) const {
  return Client(*this, std::move(model), Stop, ContextTokens, Share);
}

Client Client::WithShare(std::shared_ptr<UpstreamCallShare> share) const {
  return Client(*this, Model, Stop, ContextTokens, std::move(share));
}

size_t Client::CallWidth() const {
  size_t cap = UpstreamCallLimit();
  return Share ? std::min(cap, Share->Places()) : cap;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Transfer {
  CURL* curl = nullptr;
  const BodyReceiver* on_200 = nullptr;  // null until the caller reads the body
  ExchangeResult result;
  // A 200 body that began before its reader was given waits in libcurl, paused, so the reader
  // sees it in the pieces it arrived in and the bounds after its end hold for it too.
  bool paused = false;
  bool head_done = false;
  bool status_known = false;
  bool stopped_by_receiver = false;
  bool anything_received = false;
  // Body bytes of the current arrival. libcurl hands a chunked body over one chunk at a time;
  // they go to the receiver together once the arrival has been read, so events that arrive
  // together leave together.
  std::string arrival;
  SteadyClock::time_point last_byte;
  // After the receiver finished: the rest of the response is dropped until the deadline.
  bool draining = false;
  size_t drained = 0;
  SteadyClock::time_point drain_deadline;
};

void NoteStatus(Transfer& t) {
  if (t.status_known) return;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.result.status);
  t.status_known = true;
}

// Gives bytes of a 200 body to its receiver and notes what it wants next; false when the
// connection is to be given up at once.
bool Hand(Transfer& t, std::string_view data) {
  Received wants = (*t.on_200)(data);
  switch (wants.next) {
    case Receive::kMore: return true;
    case Receive::kFinish:
      if (wants.unread > kMaxDrain) break;
      t.draining = true;
      t.drained = wants.unread;
      t.drain_deadline = SteadyClock::now() + kDrainTime;
      return true;
    case Receive::kStop: break;
  }
  t.stopped_by_receiver = true;
  return false;
}

// The transfer a callback of libcurl is for, noted as having received bytes now.
Transfer* Arrived(void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_byte = SteadyClock::now();
  t->anything_received = true;
  return t;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Transfer* t = Arrived(user);
  size_t n = size * count;
  t->head_done = true;
  if (t->draining) {
    t->drained += n;
    return t->drained <= kMaxDrain ? n : CURL_WRITEFUNC_ERROR;
  }
  if (!t->status_known) {
    NoteStatus(*t);
    // A whole answer is gathered in one buffer sized once from the announced length.
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (t->result.status == 200 && length > 0 && length <= (64 << 20)) {
      t->result.body.reserve(static_cast<size_t>(length));
    }
  }
  if (t->result.status == 200) {
    if (t->on_200 == nullptr) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (*t->on_200) {
      if (t->stopped_by_receiver) return CURL_WRITEFUNC_ERROR;
      t->arrival.append(data, n);
      return n;
    }
    t->result.body.append(data, n);
    return n;
  }
  // A refusal's body only becomes an error message; a huge one is cut, not collected whole.
  // Beyond the part kept, as much is read as a secret can take: the body is redacted before it
  // is cut, so a secret across the cut is found whole.
  size_t keep = kMaxErrorBody + LongestSecretForm();
  size_t room = keep > t->result.body.size() ? keep - t->result.body.size() : 0;
  t->result.body.append(data, std::min(n, room));
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Transfer* t = Arrived(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    // The end of a head; an interim 1xx head is followed by the real one.
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->head_done = true;
    return n;
  }
  constexpr std::string_view kRetryAfter = "retry-after:";
  if (line.size() > kRetryAfter.size()) {
    std::string name(line.substr(0, kRetryAfter.size()));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == kRetryAfter) {
      std::string_view value = line.substr(kRetryAfter.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() &&
             (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      t->result.retry_after = std::string(value);
    }
  }
  return n;
}

// Lends a transfer handle of the pool for one exchange and returns it afterwards.
class PooledHandle {
 public:
  explicit PooledHandle(ConnectionPool& pool) : pool_(pool), handles_(pool.Acquire()) {}
  ~PooledHandle() {
    if (handles_.easy == nullptr) return;
    if (discard_) {
      FreeHandles(handles_);
      return;
    }
    // Nothing of this exchange (buffers, callbacks) may be reachable from the idle handle.
    curl_easy_setopt(handles_.easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handles_.easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handles_.easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(handles_.easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handles_.easy, CURLOPT_POSTFIELDS, nullptr);
    pool_.Release(handles_);
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  CURL* get() const { return handles_.easy; }
  CURLM* multi() const { return handles_.multi; }
  int wake() const { return handles_.wake; }
  // Frees the handles instead of keeping them for the next exchange.
  void Discard() { discard_ = true; }

 private:
  ConnectionPool& pool_;
  TransferHandles handles_;
  bool discard_ = false;
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

long Seconds(std::chrono::seconds s) { return static_cast<long>(s.count()); }

// Why an exchange ended early, as the client of the API should hear it.
Error TransferError(std::string message, int status) {
  Error e;
  e.message = std::move(message);
  e.status = status;
  return e;
}

// Failures that mean no connection to the model server was made at all.
bool IsUnreachable(CURLcode result) {
  return result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
         result == CURLE_COULDNT_RESOLVE_PROXY;
}

enum class Ended { kRunning, kHead, kDone, kDrained, kStopped, kNoFirstByte, kIdle };

}  // namespace

// Everything one exchange owns while libcurl works on it; libcurl holds pointers into it, so it
// lives on the heap and never moves.
struct UpstreamExchange::State {
  explicit State(ConnectionPool& pool) : handle(pool) {}
  ~State() {
    if (added) curl_multi_remove_handle(handle.multi(), handle.get());
    // The multi handle outlives this exchange in the pool; its callbacks must not reach here.
    if (handle.multi() != nullptr) {
      curl_multi_setopt(handle.multi(), CURLMOPT_SOCKETDATA, nullptr);
      curl_multi_setopt(handle.multi(), CURLMOPT_TIMERDATA, nullptr);
    }
    // A transfer left paused keeps its held bytes and pause in the handle; no later exchange
    // may start from that.
    if (transfer.paused) handle.Discard();
  }
  PooledHandle handle;
  std::string body;
  std::string url;
  std::string auth;
  std::unique_ptr<curl_slist, SlistFree> headers;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Transfer transfer;
  UpstreamLimits limits;
  std::stop_token stop;
  bool added = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // What libcurl asked to be told about: the sockets it waits on (usually one) and when its
  // timer runs out.
  struct Watched {
    curl_socket_t fd;
    int what;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
  };
  std::vector<Watched> sockets;
  std::optional<SteadyClock::time_point> timer;

  // Hands the multi handle's socket and timer news to this exchange; called before it starts.
  void Listen() {
    CURLM* multi = handle.multi();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &State::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &State::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* st = static_cast<State*>(user);
    if (st == nullptr) return 0;
    auto it = std::ranges::find(st->sockets, fd, &Watched::fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != st->sockets.end()) st->sockets.erase(it);
    } else if (it != st->sockets.end()) {
      it->what = what;
    } else {
      st->sockets.push_back({fd, what});
    }
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    auto* st = static_cast<State*>(user);
    if (st == nullptr) return 0;
    st->timer.reset();
    if (timeout_ms >= 0) st->timer = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  // Runs the transfer on its own multi handle and event loop, so a stop request wakes it at
  // once instead of at libcurl's next progress tick; until the head has arrived when until_head
  // is set, else to the end. Returns how it ended. libcurl is told which socket is ready and
  // how, so it reads at once instead of asking the system again.
  Ended Drive(bool until_head) {
    int wake = handle.wake();
    std::stop_callback on_stop(stop, [wake] {
      uint64_t one = 1;
      if (wake >= 0) [[maybe_unused]]
        auto n = ::write(wake, &one, sizeof one);
    });
    std::vector<pollfd> ready;
    while (true) {
      if (finished) return Ended::kDone;
      if (until_head && transfer.head_done) return Ended::kHead;
      auto now = SteadyClock::now();
      if (auto ended = Expired(now)) return *ended;
      if (timer && *timer <= now) {
        timer.reset();
        Act(CURL_SOCKET_TIMEOUT, 0);
        continue;
      }
      auto until = Deadline();
      if (timer) until = std::min(until, *timer);
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      int wait_ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 1000));
      ready.clear();
      for (const Watched& w : sockets) {
        short events = 0;
        if (w.what & CURL_POLL_IN) events |= POLLIN;
        if (w.what & CURL_POLL_OUT) events |= POLLOUT;
        ready.push_back({w.fd, events, 0});
      }
      if (wake >= 0) ready.push_back({wake, POLLIN, 0});
      int n = ::poll(ready.data(), ready.size(), wait_ms);
      if (n <= 0) continue;
      for (const pollfd& p : ready) {
        if (p.revents == 0) continue;
        if (p.fd == wake) {
          uint64_t count = 0;
          [[maybe_unused]] auto r = ::read(wake, &count, sizeof count);
          continue;
        }
        int bits = 0;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) bits |= CURL_CSELECT_IN;
        if (p.revents & POLLOUT) bits |= CURL_CSELECT_OUT;
        if (p.revents & POLLERR) bits |= CURL_CSELECT_ERR;
        Act(p.fd, bits);
        if (finished) break;
      }
    }
  }

  // Lets libcurl act on a ready socket (or its timer); notes when the transfer has ended
  // (result tells how).
  void Act(curl_socket_t fd, int bits) {
    CURLM* multi = handle.multi();
    int running = 0;
    CURLMcode acted = curl_multi_socket_action(multi, fd, bits, &running);
    Deliver();
    if (finished) return;
    if (acted != CURLM_OK) {
      result = CURLE_SEND_ERROR;
      finished = true;
      return;
    }
    if (running != 0) return;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle.get()) result = msg->data.result;
    }
    finished = true;
  }

  // Hands the bytes of the arrival just read to the receiver. A receiver that wants nothing
  // more, at once, ends the transfer here and its connection is given up, even when libcurl
  // read the response to its end within the same arrival.
  void Deliver() {
    Transfer& t = transfer;
    if (t.arrival.empty() || finished) return;
    bool more = Hand(t, t.arrival);
    t.arrival.clear();
    if (!more) {
      result = CURLE_WRITE_ERROR;
      finished = true;
      handle.Discard();
    }
  }

  // When the transfer has waited long enough for its next byte.
  SteadyClock::time_point Deadline() const {
    if (transfer.draining) return transfer.drain_deadline;
    auto limit = transfer.anything_received ? limits.idle : limits.first_byte;
    return transfer.last_byte + limit;
  }

  // How the exchange ends now that its time is up or nobody waits any more; nothing while it
  // runs on.
  std::optional<Ended> Expired(SteadyClock::time_point now) const {
    if (transfer.draining) {
      // The answer is whole; the rest of the response is only awaited to keep the connection,
      // and given up (with the connection) when it takes long or nobody waits any more.
      if (now >= transfer.drain_deadline || stop.stop_requested()) return Ended::kDrained;
      return std::nullopt;
    }
    if (stop.stop_requested()) return Ended::kStopped;
    if (now >= Deadline()) return transfer.anything_received ? Ended::kIdle : Ended::kNoFirstByte;
    return std::nullopt;
  }

  // The error of an exchange that did not end well, or nothing.
  std::optional<Error> Failure(Ended ended) {
    NoteStatus(transfer);
    switch (ended) {
      case Ended::kStopped: return TransferError("send request: cancelled", kStatusClientGone);
      case Ended::kNoFirstByte:
        return TransferError(fmt::format("send request: no answer from upstream within {} s",
                                         limits.first_byte.count()),
                             504);
      case Ended::kIdle:
        return TransferError(
            fmt::format("read response: upstream sent nothing for {} s", limits.idle.count()), 504);
      default: break;
    }
    // A receiver that had all it wanted ends the exchange well, whatever became of the rest.
    if (ended != Ended::kDone || result == CURLE_OK || transfer.stopped_by_receiver ||
        transfer.draining) {
      return std::nullopt;
    }
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result);
    if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
      return Error{"create request: " + detail};
    }
    int status = result == CURLE_OPERATION_TIMEDOUT ? 504 : 502;
    if (transfer.result.status == 0) {
      Error e = TransferError("send request: " + detail, status);
      if (IsUnreachable(result)) e.kind = ErrorKind::kUnavailable;
      return e;
    }
    // A refusal keeps what was read of its body; a broken answer is an error of its own.
    if (transfer.result.status == 200) return TransferError("read response: " + detail, status);
    return std::nullopt;
  }
};

UpstreamExchange::UpstreamExchange(std::unique_ptr<State> state) : state_(std::move(state)) {}
UpstreamExchange::~UpstreamExchange() = default;

long UpstreamExchange::status() const { return state_->transfer.result.status; }

Result<std::unique_ptr<UpstreamExchange>> UpstreamExchange::Open(const Client& client,
                                                                 std::string body) {
  if (client.Stop.stop_requested()) {
    return std::unexpected(TransferError("send request: cancelled", kStatusClientGone));
  }
  auto st = std::make_unique<State>(*client.pool);
  if (st->handle.get() == nullptr || st->handle.multi() == nullptr) {
    return Fail("create request: cannot create a transfer");
  }
  st->body = std::move(body);
  st->url = client.BaseURL + "/chat/completions";
  st->auth = "Authorization: Bearer " + client.APIKey;
  st->limits = client.Limits;
  st->stop = client.Stop;
  curl_slist* raw_headers = nullptr;
  raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
  // A local model server may need no key; then no credentials are sent at all.
  if (!client.APIKey.empty()) raw_headers = curl_slist_append(raw_headers, st->auth.c_str());
  raw_headers = curl_slist_append(raw_headers, "Accept:");
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  st->headers.reset(raw_headers);

  st->transfer.curl = st->handle.get();
  CURL* c = st->handle.get();
  curl_easy_setopt(c, CURLOPT_URL, st->url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, st->body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st->body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, st->headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st->transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st->transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, st->error_buffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The connection phase includes name resolution and the TLS handshake.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, Seconds(client.Limits.connect));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, Seconds(client.Limits.total));
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_SHARE, client.pool->handle());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quirevo");

  st->transfer.last_byte = SteadyClock::now();
  st->Listen();
  curl_multi_add_handle(st->handle.multi(), c);
  st->added = true;
  Ended ended = st->Drive(true);
  NoteStatus(st->transfer);
  // Once the head has come, a transfer that broke off right after it still hands over what it
  // read; Read reports the break after that.
  bool head_then_break = ended == Ended::kDone && st->transfer.head_done;
  if (!head_then_break) {
    if (auto failure = st->Failure(ended)) return std::unexpected(*failure);
  }
  return std::unique_ptr<UpstreamExchange>(new UpstreamExchange(std::move(st)));
}

bool UpstreamExchange::BodyWaiting() const { return state_->transfer.paused || state_->finished; }

Result<ExchangeResult> UpstreamExchange::Read(const BodyReceiver& on_200) {
  State& st = *state_;
  Transfer& t = st.transfer;
  t.on_200 = &on_200;
  if (t.paused) {
    t.paused = false;
    curl_easy_pause(t.curl, CURLPAUSE_CONT);
    st.Deliver();
  }
  Ended ended = st.finished ? Ended::kDone : st.Drive(false);
  if (auto failure = st.Failure(ended)) return std::unexpected(*failure);
  return std::move(t.result);
}

Result<ExchangeResult> PostChatCompletions(const Client& client, const std::string& body,
                                           const BodyReceiver& on_200) {
  auto exchange = QUIREVO_TRY(UpstreamExchange::Open(client, body));
  return exchange->Read(on_200);
}

Error UpstreamStatusError(const ExchangeResult& exchange) {
  Error e;
  // An error body may quote the credential the request carried; it never passes on.
  e.message =
      fmt::format("API error {}: {}", exchange.status, RedactAndCut(exchange.body, kMaxErrorBody));
  // The client's own mistakes (key, permission, model, parameters, rate) keep their status; a
  // failing upstream is a bad gateway to the client.
  e.status =
      exchange.status >= 400 && exchange.status < 500 ? static_cast<int>(exchange.status) : 502;
  e.retry_after = exchange.retry_after;
  return e;
}

Json ToJson(const ChatResponse& response) {
  Json out = Json::object();
  out["id"] = response.ID;
  if (response.Choices) {
    Json choices = Json::array();
    for (const ChatChoice& c : *response.Choices) {
      Json choice = Json::object();
      choice["message"] = Json{{"content", c.Content}};
      choice["finish_reason"] = c.FinishReason ? Json(*c.FinishReason) : Json(nullptr);
      choices.push_back(std::move(choice));
    }
    out["choices"] = std::move(choices);
  } else {
    out["choices"] = nullptr;
  }
  out["usage"] = Json{{"prompt_tokens", response.Usage.PromptTokens},
                      {"completion_tokens", response.Usage.CompletionTokens}};
  return out;
}

namespace {

Status TypeError(std::string_view what) {
  return Failf("json: cannot unmarshal {} of the wrong type", what);
}

// The member of an object that is present and not null, or nullptr.
const Json* Present(const Json& object, std::string_view key) {
  const Json* v = FindKey(object, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// One item of "choices"; a null item is an empty choice.
Result<ChatChoice> DecodeChoice(const Json& item) {
  ChatChoice choice;
  if (item.is_null()) return choice;
  if (!item.is_object()) return std::unexpected(TypeError("choice").error());
  if (const Json* msg = Present(item, "message")) {
    if (!msg->is_object()) return std::unexpected(TypeError("message").error());
    QUIREVO_TRY(JsonFields(*msg).String("content", choice.Content));
  }
  QUIREVO_TRY(JsonFields(item).String("finish_reason", choice.FinishReason));
  return choice;
}

Result<std::vector<ChatChoice>> DecodeChoices(const Json& choices) {
  if (!choices.is_array()) return std::unexpected(TypeError("choices").error());
  std::vector<ChatChoice> out;
  out.reserve(choices.size());
  for (const Json& item : choices) out.push_back(QUIREVO_TRY(DecodeChoice(item)));
  return out;
}

Status DecodeUsage(const Json& usage, Usage& out) {
  if (!usage.is_object()) return TypeError("usage");
  QUIREVO_TRY(JsonFields(usage).Int("prompt_tokens", out.PromptTokens));
  QUIREVO_TRY(JsonFields(usage).Int("completion_tokens", out.CompletionTokens));
  return Ok();
}

}  // namespace

Result<ChatResponse> DecodeChatResponse(std::string_view body) {
  auto root = QUIREVO_TRY(ParseFirstJSON(body));
  ChatResponse out;
  if (root.is_null()) return out;
  if (!root.is_object()) return std::unexpected(TypeError("response").error());
  QUIREVO_TRY(JsonFields(root).String("id", out.ID));
  if (const Json* choices = Present(root, "choices"))
    out.Choices = QUIREVO_TRY(DecodeChoices(*choices));
  if (const Json* usage = Present(root, "usage")) QUIREVO_TRY(DecodeUsage(*usage, out.Usage));
  return out;
}

namespace {

struct MessageView {
  std::string_view role;
  std::string_view content;
  const std::optional<Json>* raw_content = nullptr;  // written instead of content when set
  const Json* extra = nullptr;                       // further keys of the message
};

std::vector<MessageView> Views(const std::vector<ChatMessage>& messages) {
  std::vector<MessageView> views;
  views.reserve(messages.size());
  for (const ChatMessage& m : messages)
    views.push_back({m.Role, m.Content, &m.RawContent, &m.Extra});
  return views;
}

// Appends the JSON list of {"role", "content"} objects sent upstream. Prompts of indexing run to
// tens of kilobytes and thousands of them are sent per file, so request bodies are written
// directly: each prompt is escaped once into the body and never copied into a document first.
void AppendMessages(std::string& out, std::span<const MessageView> messages) {
  size_t size = 2;
  for (const MessageView& m : messages)
    size += m.role.size() + m.content.size() + m.content.size() / 8 + 32;
  out.reserve(out.size() + size);
  out += '[';
  for (size_t i = 0; i < messages.size(); ++i) {
    const MessageView& m = messages[i];
    if (i > 0) out += ',';
    out += "{\"role\":";
    AppendJSONString(out, m.role);
    out += ",\"content\":";
    if (m.raw_content != nullptr && m.raw_content->has_value()) {
      out += WriteJSON(**m.raw_content);
    } else {
      AppendJSONString(out, m.content);
    }
    if (m.extra != nullptr && m.extra->is_object()) {
      for (const auto& [key, value] : m.extra->items()) {
        out += ',';
        AppendJSONString(out, key);
        out += ':';
        out += WriteJSON(value);
      }
    }
    out += '}';
  }
  out += ']';
}

// Appends `,"key":value` when the setting is given.
void AppendOption(std::string& out, std::string_view key, const std::optional<double>& value) {
  if (!value) return;
  out += ",\"";
  out += key;
  out += "\":";
  out += WriteJSON(Json(*value));
}

// The body of a whole exchange.
std::string ChatRequestBody(std::string_view model, std::span<const MessageView> messages,
                            const ChatOptions* options) {
  std::string out = "{\"model\":";
  AppendJSONString(out, model);
  out += ",\"messages\":";
  AppendMessages(out, messages);
  out += ",\"stream\":false";
  if (options != nullptr) {
    AppendOption(out, "temperature", options->Temperature);
    AppendOption(out, "top_p", options->TopP);
    AppendOption(out, "presence_penalty", options->PresencePenalty);
    AppendOption(out, "frequency_penalty", options->FrequencyPenalty);
  }
  out += '}';
  return out;
}

// Hides the server's credentials in a whole answer. A secret is only ever written inside a JSON
// string, and its mask holds no character that would need escaping there, so the answer stays
// the same JSON with the secret's text replaced; an answer without one is left untouched.
void RedactAnswer(std::string& answer) {
  if (auto redacted = RedactIfNeeded(answer)) answer = std::move(*redacted);
}

Result<ChatResponse> Exchange(const Client& client, const std::string& body) {
  // Whole exchanges are the calls indexing and retrieval multiply; they share one cap.
  // A request's own stop ends the wait for a place as it ends the exchange.
  bool bound = client.Stop.stop_possible();
  std::stop_token stop = bound ? client.Stop : CurrentStopToken();
  // The share's place is taken first: a call waiting for its share holds no place of the cap.
  Result<UpstreamCallShare::Place> share_place = UpstreamCallShare::Place{};
  if (client.Share) share_place = client.Share->Acquire(stop);
  auto slot = share_place ? AcquireUpstreamCall(stop)
                          : Result<UpstreamCallSlot>(std::unexpected(share_place.error()));
  if (!slot) {
    Error e = slot.error();
    if (bound && client.Stop.stop_requested()) e.status = kStatusClientGone;
    return Wrap("send request", e);
  }
  auto exchange = QUIREVO_TRY(PostChatCompletions(client, body, nullptr));
  if (exchange.status != 200) return std::unexpected(UpstreamStatusError(exchange));
  RedactAnswer(exchange.body);
  auto decoded = DecodeChatResponse(exchange.body);
  if (!decoded) {
    Error e = decoded.error();
    e.status = 502;
    return Wrap("decode response", e);
  }
  return decoded;
}

}  // namespace

Result<ChatResponse> Client::Chat(const std::vector<ChatMessage>& messages,
                                  const ChatOptions* options) const {
  return Exchange(*this, ChatRequestBody(Model, Views(messages), options));
}

Result<std::string> Client::ChatSimple(std::string_view system_prompt,
                                       std::string_view user_prompt) const {
  const MessageView messages[] = {{"system", system_prompt}, {"user", user_prompt}};
  auto response = QUIREVO_TRY(Exchange(*this, ChatRequestBody(Model, messages, nullptr)));
  if (!response.Choices || response.Choices->empty()) return Fail("no choices in response");
  return std::move((*response.Choices)[0].Content);
}

std::string PassThroughBody(const std::string& model, const std::vector<ChatMessage>& messages,
                            bool stream, const Json& passed) {
  std::string out = "{\"model\":";
  AppendJSONString(out, model);
  out += ",\"messages\":";
  AppendMessages(out, Views(messages));
  out += stream ? ",\"stream\":true" : ",\"stream\":false";
  if (passed.is_object()) {
    for (const auto& [key, value] : passed.items()) {
      out += ',';
      AppendJSONString(out, key);
      out += ':';
      out += WriteJSON(value);
    }
  }
  out += '}';
  return out;
}

Result<std::string> ChatPassThrough(const Client& client, const std::string& body) {
  // Whole answers share the cap on calls in flight with the calls of indexing.
  auto slot = AcquireUpstreamCall(client.Stop);
  if (!slot) {
    Error e = slot.error();
    e.status = kStatusClientGone;
    return Wrap("send request", e);
  }
  auto exchange = QUIREVO_TRY(PostChatCompletions(client, body, nullptr));
  if (exchange.status != 200) return std::unexpected(UpstreamStatusError(exchange));
  // The answer is relayed as it came, so it must be one JSON object a client can read. Bytes
  // the upstream got wrong are passed on as U+FFFD, never as a failed answer. It is checked,
  // not decoded: nothing here needs its fields.
  std::string answer = std::move(exchange.body);
  if (auto repaired = RepairJSONText(answer)) answer = std::move(*repaired);
  RedactAnswer(answer);
  if (IsJSONObject(answer)) return answer;
  Error broken;
  broken.status = 502;
  auto parsed = ParseJSON(answer);
  broken.message = parsed ? "decode response: the answer is not a JSON object"
                          : "decode response: " + parsed.error().message;
  return std::unexpected(broken);
}

}  // namespace quirevo
