#include "llm/transport.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "llm/call_limit.h"
#include "llm/curl_handles.h"
#include "util/redact.h"
#include "util/unique_fd.h"

namespace quirevo {
using curl::AppendHeader;
using curl::EasyHandle;
using curl::HeaderList;
using curl::MultiHandle;
using curl::SetOption;
using curl::ShareHandle;

// A transfer handle, the multi handle it runs on and the descriptor that wakes its event loop,
// kept together between exchanges. The multi handle goes before the transfer it may still hold.
struct TransferHandles {
  EasyHandle easy;
  MultiHandle multi;
  UniqueFd wake;  // an eventfd; none when it could not be made (a stop is then seen within 1 s)
};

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
      return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }();
    if (!initialised) {
      ready_ = Fail("create request: libcurl could not be initialised");
      return;
    }
    share_.reset(curl_share_init());
    ready_ = share_ ? Share() : Fail("create request: cannot create a share handle");
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Whether exchanges can run on this pool: its failure when libcurl could not set it up.
  const Status& ready() const { return ready_; }
  CURLSH* handle() const { return share_.get(); }

  // An idle pair of transfer handles, or a new one (members null when libcurl cannot make one).
  TransferHandles Acquire() {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        TransferHandles h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return TransferHandles{EasyHandle(curl_easy_init()), MultiHandle(curl_multi_init()),
                           UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))};
  }

  // Takes handles back after their exchange; beyond kMaxIdle pairs they are freed.
  void Release(TransferHandles h) {
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() < std::max(kMaxIdle, UpstreamCallLimit())) idle_.push_back(std::move(h));
  }

 private:
  Status Share() {
    CURLSH* h = share_.get();
    QUIREVO_TRY(SetOption(h, CURLSHOPT_LOCKFUNC, &ConnectionPool::Lock));
    QUIREVO_TRY(SetOption(h, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::Unlock));
    QUIREVO_TRY(SetOption(h, CURLSHOPT_USERDATA, static_cast<void*>(this)));
    QUIREVO_TRY(SetOption(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS));
    QUIREVO_TRY(SetOption(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION));
    return Ok();
  }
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
  std::array<std::mutex, kLocks> mutexes_;
  // Declared after the locks its callbacks take, so it goes first; the idle handles that use
  // it go before it.
  ShareHandle share_;
  Status ready_;
  std::mutex idle_mutex_;
  std::vector<TransferHandles> idle_;
};

std::shared_ptr<ConnectionPool> NewConnectionPool() { return std::make_shared<ConnectionPool>(); }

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
    // Handles that cannot be made clean are freed rather than kept.
    if (discard_ || !Detach()) return;
    pool_.Release(std::move(handles_));
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  CURL* get() const { return handles_.easy.get(); }
  CURLM* multi() const { return handles_.multi.get(); }
  int wake() const { return handles_.wake.get(); }
  // Frees the handles instead of keeping them for the next exchange.
  void Discard() { discard_ = true; }

 private:
  // Makes sure nothing of this exchange (buffers, callbacks) is reachable from the idle handles;
  // false when they cannot be kept.
  bool Detach() {
    CURL* easy = handles_.easy.get();
    CURLM* multi = handles_.multi.get();
    if (easy == nullptr || multi == nullptr) return false;
    return SetOption(easy, CURLOPT_ERRORBUFFER, nullptr) &&
           SetOption(easy, CURLOPT_WRITEDATA, nullptr) &&
           SetOption(easy, CURLOPT_HEADERDATA, nullptr) &&
           SetOption(easy, CURLOPT_HTTPHEADER, nullptr) &&
           SetOption(easy, CURLOPT_POSTFIELDS, nullptr) &&
           SetOption(multi, CURLMOPT_SOCKETDATA, nullptr) &&
           SetOption(multi, CURLMOPT_TIMERDATA, nullptr);
  }

  ConnectionPool& pool_;
  TransferHandles handles_;
  bool discard_ = false;
};

long Seconds(std::chrono::seconds s) { return static_cast<long>(s.count()); }

// Why an exchange ended early.
Error TransferError(std::string message, ErrorKind kind) { return Error{std::move(message), kind}; }

// Failures that mean no connection to the model server was made at all.
bool IsUnreachable(CURLcode result) {
  return result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
         result == CURLE_COULDNT_RESOLVE_PROXY;
}

enum class Ended { kRunning, kHead, kDone, kDrained, kStopped, kNoFirstByte, kIdle };

// A request body's size, apart from the other numbers a transfer is given (libcurl reads it as a
// curl_off_t, which may be the same type as long).
struct BodySize {
  curl_off_t bytes;
};

// One option of a transfer and its value, in the type libcurl reads for it.
struct EasyOption {
  CURLoption option;
  // void* also carries the error buffer (libcurl may read it as the char* it writes to) and the
  // share handle (a CURLSH is void).
  std::variant<long, BodySize, const char*, void*, curl_write_callback, curl_slist*> value;
};

template <typename T>
T OptionArgument(T value) {
  return value;
}
curl_off_t OptionArgument(BodySize size) { return size.bytes; }

// Sets every option of the table on the transfer, in order; fails at the first refused.
Status SetOptions(CURL* c, std::initializer_list<EasyOption> options) {
  for (const EasyOption& o : options) {
    QUIREVO_TRY(std::visit(
        [&](auto value) { return SetOption(c, o.option, OptionArgument(value)); }, o.value));
  }
  return Ok();
}

// Wakes an exchange's event loop (a stop request); nothing without a wake-up descriptor.
void WakeLoop(int wake) {
  uint64_t one = 1;
  if (wake >= 0) [[maybe_unused]]
    auto n = ::write(wake, &one, sizeof one);
}

// What poll found on a socket, in the terms libcurl is told.
int ReadyBits(short revents) {
  int bits = 0;
  if (revents & (POLLIN | POLLHUP | POLLERR)) bits |= CURL_CSELECT_IN;
  if (revents & POLLOUT) bits |= CURL_CSELECT_OUT;
  if (revents & POLLERR) bits |= CURL_CSELECT_ERR;
  return bits;
}

}  // namespace

// Everything one exchange owns while libcurl works on it; libcurl holds pointers into it, so it
// lives on the heap and never moves.
struct UpstreamExchange::State {
  explicit State(ConnectionPool& pool) : handle(pool) {}
  ~State() {
    // A transfer that cannot be taken off its multi handle is not kept with it. The multi
    // handle's callbacks are cut from this exchange when the pair goes back to the pool.
    if (added && curl_multi_remove_handle(handle.multi(), handle.get()) != CURLM_OK) {
      handle.Discard();
    }
    // A transfer left paused keeps its held bytes and pause in the handle; no later exchange
    // may start from that.
    if (transfer.paused) handle.Discard();
  }
  PooledHandle handle;
  std::string body;
  std::string url;
  std::string auth;
  HeaderList headers;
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
  Status Listen() {
    CURLM* multi = handle.multi();
    QUIREVO_TRY(SetOption(multi, CURLMOPT_SOCKETFUNCTION, &State::OnSocket));
    QUIREVO_TRY(SetOption(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this)));
    QUIREVO_TRY(SetOption(multi, CURLMOPT_TIMERFUNCTION, &State::OnTimer));
    QUIREVO_TRY(SetOption(multi, CURLMOPT_TIMERDATA, static_cast<void*>(this)));
    return Ok();
  }

  // Sets up the transfer of the body to the target.
  Status Configure(const ExchangeTarget& target) {
    return SetOptions(
        handle.get(),
        {
            {CURLOPT_URL, url.c_str()},
            {CURLOPT_POST, 1L},
            {CURLOPT_POSTFIELDS, body.c_str()},
            {CURLOPT_POSTFIELDSIZE_LARGE, BodySize{static_cast<curl_off_t>(body.size())}},
            {CURLOPT_HTTPHEADER, headers.get()},
            {CURLOPT_WRITEFUNCTION, &OnBody},
            {CURLOPT_WRITEDATA, static_cast<void*>(&transfer)},
            {CURLOPT_HEADERFUNCTION, &OnHeader},
            {CURLOPT_HEADERDATA, static_cast<void*>(&transfer)},
            {CURLOPT_ERRORBUFFER, static_cast<void*>(error_buffer)},
            {CURLOPT_NOSIGNAL, 1L},
            // The connection phase includes name resolution and the TLS handshake.
            {CURLOPT_CONNECTTIMEOUT, Seconds(target.limits.connect)},
            {CURLOPT_TIMEOUT, Seconds(target.limits.total)},
            {CURLOPT_TCP_NODELAY, 1L},
            {CURLOPT_TCP_KEEPALIVE, 1L},
            {CURLOPT_SHARE, target.pool->handle()},
            {CURLOPT_USERAGENT, "quirevo"},
        });
  }

  // The request's headers; a local model server may need no key, and then no credentials are
  // sent at all.
  Status MakeHeaders(const std::string& api_key) {
    auth = "Authorization: Bearer " + api_key;
    std::vector<const char*> lines = {"Content-Type: application/json"};
    if (!api_key.empty()) lines.push_back(auth.c_str());
    lines.push_back("Accept:");
    lines.push_back("Expect:");
    for (const char* line : lines) QUIREVO_TRY(AppendHeader(headers, line));
    return Ok();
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
    std::stop_callback on_stop(stop, [wake] { WakeLoop(wake); });
    std::vector<pollfd> ready;
    while (true) {
      auto now = SteadyClock::now();
      if (auto ended = Ending(until_head, now)) return *ended;
      if (timer && *timer <= now) {
        timer.reset();
        Act(CURL_SOCKET_TIMEOUT, 0);
        continue;
      }
      FillPollSet(ready, wake);
      if (::poll(ready.data(), ready.size(), WaitMs(now)) > 0) Dispatch(ready, wake);
    }
  }

  // How the loop ends now: the transfer ended, its head arrived when that is all the caller
  // waits for, or its time is up or nobody waits any more. Nothing while it runs on.
  std::optional<Ended> Ending(bool until_head, SteadyClock::time_point now) const {
    if (finished) return Ended::kDone;
    if (until_head && transfer.head_done) return Ended::kHead;
    return Expired(now);
  }

  // How long the next poll may wait: until the next byte is due or libcurl's timer runs out, and
  // never more than a second.
  int WaitMs(SteadyClock::time_point now) const {
    auto until = Deadline();
    if (timer) until = std::min(until, *timer);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    return static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 1000));
  }

  // The descriptors to poll: the sockets libcurl waits on, as it asked, and the wake-up.
  void FillPollSet(std::vector<pollfd>& ready, int wake) const {
    ready.clear();
    for (const Watched& w : sockets) {
      short events = 0;
      if (w.what & CURL_POLL_IN) events |= POLLIN;
      if (w.what & CURL_POLL_OUT) events |= POLLOUT;
      ready.push_back({w.fd, events, 0});
    }
    if (wake >= 0) ready.push_back({wake, POLLIN, 0});
  }

  // Tells libcurl which sockets poll found ready and how, until the transfer ends; a wake-up is
  // only taken (the loop then sees the stop).
  void Dispatch(const std::vector<pollfd>& ready, int wake) {
    for (const pollfd& p : ready) {
      if (p.revents == 0) continue;
      if (p.fd == wake) {
        uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(wake, &count, sizeof count);
        continue;
      }
      Act(p.fd, ReadyBits(p.revents));
      if (finished) break;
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
      case Ended::kStopped: return TransferError("send request: cancelled", ErrorKind::kCancelled);
      case Ended::kNoFirstByte:
        return TransferError(fmt::format("send request: no answer from upstream within {} s",
                                         limits.first_byte.count()),
                             ErrorKind::kTimeout);
      case Ended::kIdle:
        return TransferError(
            fmt::format("read response: upstream sent nothing for {} s", limits.idle.count()),
            ErrorKind::kTimeout);
      default: break;
    }
    // A receiver that had all it wanted ends the exchange well, whatever became of the rest.
    if (ended != Ended::kDone || result == CURLE_OK || transfer.stopped_by_receiver ||
        transfer.draining) {
      return std::nullopt;
    }
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result);
    if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
      return Error{"create request: " + detail, ErrorKind::kFailedPrecondition};
    }
    ErrorKind kind =
        result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kUpstream;
    if (transfer.result.status == 0) {
      return TransferError("send request: " + detail,
                           IsUnreachable(result) ? ErrorKind::kUnavailable : kind);
    }
    // A refusal keeps what was read of its body; a broken answer is an error of its own.
    if (transfer.result.status == 200) return TransferError("read response: " + detail, kind);
    return std::nullopt;
  }
};

UpstreamExchange::UpstreamExchange(std::unique_ptr<State> state) : state_(std::move(state)) {}
UpstreamExchange::~UpstreamExchange() = default;

long UpstreamExchange::status() const { return state_->transfer.result.status; }

Result<std::unique_ptr<UpstreamExchange>> UpstreamExchange::Open(const ExchangeTarget& target,
                                                                 std::string body) {
  if (target.stop.stop_requested()) {
    return std::unexpected(TransferError("send request: cancelled", ErrorKind::kCancelled));
  }
  QUIREVO_TRY(target.pool->ready());
  auto st = std::make_unique<State>(*target.pool);
  if (st->handle.get() == nullptr || st->handle.multi() == nullptr) {
    return Fail("create request: cannot create a transfer");
  }
  st->body = std::move(body);
  st->url = target.url;
  st->limits = target.limits;
  st->stop = target.stop;
  st->transfer.curl = st->handle.get();
  QUIREVO_TRY(st->MakeHeaders(target.api_key));
  QUIREVO_TRY(st->Configure(target));
  return Start(std::move(st));
}

Result<std::unique_ptr<UpstreamExchange>> UpstreamExchange::Start(std::unique_ptr<State> st) {
  st->transfer.last_byte = SteadyClock::now();
  QUIREVO_TRY(st->Listen());
  if (CURLMcode added = curl_multi_add_handle(st->handle.multi(), st->handle.get());
      added != CURLM_OK) {
    return Failf("create request: {}", curl_multi_strerror(added));
  }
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
    // A transfer that cannot be resumed stays marked paused, so its handles are not kept.
    if (CURLcode resumed = curl_easy_pause(t.curl, CURLPAUSE_CONT); resumed != CURLE_OK) {
      return Failf("read response: {}", curl_easy_strerror(resumed));
    }
    t.paused = false;
    st.Deliver();
  }
  Ended ended = st.finished ? Ended::kDone : st.Drive(false);
  if (auto failure = st.Failure(ended)) return std::unexpected(*failure);
  return std::move(t.result);
}

namespace {

// What a refusal of the model server means by its status: the request's own faults (key,
// permission, model, parameters, rate) by what they are, anything else a failing model server.
ErrorKind RefusalKind(long status) {
  switch (status) {
    case 401: return ErrorKind::kUnauthenticated;
    case 403: return ErrorKind::kPermission;
    case 404: return ErrorKind::kNotFound;
    case 429: return ErrorKind::kResourceExhausted;
    default: return status >= 400 && status < 500 ? ErrorKind::kInvalidInput : ErrorKind::kUpstream;
  }
}

}  // namespace

Error UpstreamStatusError(const ExchangeResult& exchange) {
  Error e;
  // An error body may quote the credential the request carried; it never passes on.
  e.message =
      fmt::format("API error {}: {}", exchange.status, RedactAndCut(exchange.body, kMaxErrorBody));
  e.kind = RefusalKind(exchange.status);
  e.upstream_status = static_cast<int>(exchange.status);
  e.retry_after = exchange.retry_after;
  return e;
}

}  // namespace quirevo
