/*
 * Plays an OpenAI-style model server on a loopback port: it records chat requests and answers them
 * from scripted replies, whole or as an event stream. Handle takes a request through recording,
 * the context limit, Pick and the reply's delay before it builds the answer. Handlers run on pool
 * threads while a test reads results, so scripts, records and counters are guarded by mutex_,
 * which is not held during waits. A request counts as in flight until its answer is built or, for
 * a stream, until the library releases the content provider.
 */
#include "fake_upstream.h"

#include <httplib.h>
#include <sys/socket.h>

#include <condition_variable>

#include "server/disconnect_watch.h"
#include "server/http_server.h"

namespace quirevo::testing {

// The type is checked before get, which throws on a mismatch. A body that was not JSON leaves json
// null and so counts as not streamed.
bool ReceivedRequest::stream() const {
  return json.is_object() && json.contains("stream") && json["stream"].is_boolean() &&
         json["stream"].get<bool>();
}

std::string ReceivedRequest::model() const {
  if (json.is_object() && json.contains("model") && json["model"].is_string()) {
    return json["model"].get<std::string>();
  }
  return "";
}

namespace {

// The text of a message's content: the text itself, or its text parts joined by line feeds.
std::string TextOf(const Json& message) {
  if (!message.is_object() || !message.contains("content")) return "";
  // The reference is const, and operator[] on a const object must not be given a missing key; the
  // contains check above ensures that.
  const Json& content = message["content"];
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& part : content) {
    if (!part.is_object() || !part.contains("text") || !part["text"].is_string()) continue;
    if (!out.empty()) out += '\n';
    out += part["text"].get<std::string>();
  }
  return out;
}

}  // namespace

// Gives the first message of the role only, so later turns of a conversation are not seen here; ""
// when there is none.
std::string ReceivedRequest::Message(const std::string& role) const {
  if (!json.is_object() || !json.contains("messages") || !json["messages"].is_array()) return "";
  for (const auto& m : json["messages"]) {
    if (m.is_object() && m.contains("role") && m["role"] == role) return TextOf(m);
  }
  return "";
}

// Ends each message with a line feed, even an empty one: "hi" and "ok" give "hi\nok\n". Pick
// searches this text and CountTokens measures it, so earlier turns and system messages count in
// both.
std::string ReceivedRequest::AllContent() const {
  std::string out;
  if (!json.is_object() || !json.contains("messages") || !json["messages"].is_array()) return out;
  for (const auto& m : json["messages"]) {
    out += TextOf(m);
    out += '\n';
  }
  return out;
}

Json ToJson(const ReceivedRequest& r) {
  Json out = Json::object();
  out["path"] = r.path;
  out["authorization"] = r.authorization;
  out["content_type"] = r.content_type;
  out["body"] = r.json;
  return out;
}

// Absent fields get defaults that mean a plain 200 answer with no delays. A stall_after of -1
// matches no event index, and times of -1 never runs out. A field of the wrong type throws, which
// the /_script route turns into a 400.
ScriptedReply ScriptedReplyFromJson(const Json& j) {
  ScriptedReply r;
  r.when_contains = j.value("when_contains", "");
  r.status = j.value("status", 200);
  r.content = j.value("content", "ok");
  if (j.contains("raw_body")) r.raw_body = j["raw_body"].get<std::string>();
  if (j.contains("stream_chunks"))
    r.stream_chunks = j["stream_chunks"].get<std::vector<std::string>>();
  if (j.contains("raw_stream")) r.raw_stream = j["raw_stream"].get<std::string>();
  if (j.contains("stream_deltas")) r.stream_deltas = j["stream_deltas"];
  r.delay_ms = j.value("delay_ms", 0);
  if (j.contains("headers")) {
    for (const auto& [name, value] : j["headers"].items()) {
      r.headers.emplace_back(name, value.get<std::string>());
    }
  }
  r.stall_after = j.value("stall_after", -1);
  r.stall_ms = j.value("stall_ms", 0);
  r.event_delay_ms = j.value("event_delay_ms", 0);
  r.close_mid_stream = j.value("close_mid_stream", false);
  r.end_delay_ms = j.value("end_delay_ms", 0);
  r.times = j.value("times", -1);
  if (j.contains("tool_calls")) r.tool_calls = j["tool_calls"];
  return r;
}

namespace {

// Without content the delta stays an empty object, as the opening and finishing events need. A
// null finish becomes an explicit JSON null, not a missing key.
Json Event(const std::string& model, const std::optional<std::string>& content,
           const char* finish) {
  Json delta = Json::object();
  if (content) delta["content"] = *content;
  Json choice = Json::object();
  choice["index"] = 0;
  choice["delta"] = delta;
  choice["finish_reason"] = finish != nullptr ? Json(finish) : Json(nullptr);
  Json e = Json::object();
  e["id"] = "chatcmpl-fake";
  e["object"] = "chat.completion.chunk";
  e["created"] = 1;
  e["model"] = model;
  e["choices"] = Json::array({choice});
  return e;
}

}  // namespace

FakeUpstream::FakeUpstream()
    : server_(std::make_unique<httplib::Server>()), watch_(std::make_shared<DisconnectWatch>()) {
  // A delayed or streaming reply holds its thread throughout, so the pool must be larger than the
  // number of requests a test runs at once; otherwise they would queue and MaxInFlight would show
  // the pool's size.
  server_->new_task_queue = [] { return new httplib::ThreadPool(256); };
  server_->set_tcp_nodelay(true);
  // Like a real service, keep connections open for many requests.
  server_->set_keep_alive_max_count(100000);
  server_->Post(R"(.*chat/completions)", [this](const httplib::Request& req,
                                                httplib::Response& res) { Handle(&req, &res); });
  // Model-server information: answered when set, 404 otherwise.
  auto info = [this](std::optional<Json> FakeUpstream::*which) {
    // Holds a pointer to the member, not its value, so a body set after construction is served
    // from the next request on. The path is recorded even when the answer is 404.
    return [this, which](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      info_requests_.push_back(req.path);
      if (!(this->*which)) {
        res.status = 404;
        return;
      }
      res.set_content((this->*which)->dump(), "application/json");
    };
  };
  server_->Get("/props", info(&FakeUpstream::props_));
  server_->Post("/api/show", info(&FakeUpstream::show_));
  server_->Get(R"(.*/models)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ++model_list_requests_;
    info_requests_.push_back(req.path);
    res.status = model_list_status_;
    res.set_content(model_list_body_, "application/json");
  });
  int listen_fd = -1;
  // The callback is used to get hold of the listening socket, which is created during
  // bind_to_any_port. It replaces the library's default options, so it has to apply them itself.
  server_->set_socket_options([&listen_fd](int sock) {
    httplib::default_socket_options(sock);
    listen_fd = sock;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The library listens with a backlog of 5; tests that open many requests at once would see
  // refused connections. Listening again on the bound socket raises the backlog.
  if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
  // Binding came first, so port_ is known before the thread starts. The loop below holds the
  // constructor until the server runs, so a test can connect at once.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeUpstream::~FakeUpstream() {
  // Stopping ends the listening thread; joining it keeps the members alive until the handlers that
  // use them are done.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeUpstream::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Pick takes the first match in the order added, so add specific replies before a catch-all.
void FakeUpstream::AddReply(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void FakeUpstream::ClearReplies() {
  std::lock_guard lock(mutex_);
  replies_.clear();
}

void FakeUpstream::SetDefault(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

void FakeUpstream::SetModelList(int status, std::string body) {
  std::lock_guard lock(mutex_);
  model_list_status_ = status;
  model_list_body_ = std::move(body);
}

size_t FakeUpstream::ModelListRequests() const {
  std::lock_guard lock(mutex_);
  return model_list_requests_;
}

// Returns a copy, so a test can go through it while handlers keep recording.
std::vector<ReceivedRequest> FakeUpstream::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t FakeUpstream::RequestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

int FakeUpstream::MaxInFlight() const {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}

size_t FakeUpstream::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void FakeUpstream::Reset() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  connections_.clear();
  event_times_.clear();
  abandon_times_.clear();
  // The peak restarts at the requests still running, not at 0: with 3 in flight it restarts at 3.
  // in_flight_ is left alone because those requests will still lower it. Scripted replies and the
  // information records also stay.
  max_in_flight_ = in_flight_;
}

std::vector<std::chrono::steady_clock::time_point> FakeUpstream::EventSendTimes() const {
  std::lock_guard lock(mutex_);
  return event_times_;
}

std::vector<std::chrono::steady_clock::time_point> FakeUpstream::AbandonTimes() const {
  std::lock_guard lock(mutex_);
  return abandon_times_;
}

void FakeUpstream::SetProps(Json body) {
  std::lock_guard lock(mutex_);
  props_ = std::move(body);
}

void FakeUpstream::SetModelList(Json body) { SetModelList(200, body.dump()); }

void FakeUpstream::SetShow(Json body) {
  std::lock_guard lock(mutex_);
  show_ = std::move(body);
}

std::vector<std::string> FakeUpstream::InfoRequests() const {
  std::lock_guard lock(mutex_);
  return info_requests_;
}

// A limit of 0 or less turns the check in Handle off.
void FakeUpstream::SetContextLimit(int64_t n_ctx) {
  std::lock_guard lock(mutex_);
  context_limit_ = n_ctx;
}

// Counts one token per four bytes, rounded up: "hello" and its line feed are 6 bytes, and (6 + 3)
// / 4 gives 2.
int64_t FakeUpstream::CountTokens(const ReceivedRequest& request) {
  return static_cast<int64_t>(request.AllContent().size() + 3) / 4;
}

// Returns true when the time passed with the caller still connected, false once it has gone. With
// nothing to wait for it only reports the state and records no abandon time.
bool FakeUpstream::Wait(int ms, const std::stop_token& caller_gone) {
  if (ms <= 0) return !caller_gone.stop_requested();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is always false, so only the timeout or the stop request ends the wait. The
  // result is therefore false either way, and the token is asked afterwards.
  bool gone = cv.wait_for(lock, caller_gone, std::chrono::milliseconds(ms), [] { return false; });
  (void)gone;
  if (!caller_gone.stop_requested()) return true;
  std::lock_guard record(mutex_);
  abandon_times_.push_back(std::chrono::steady_clock::now());
  return false;
}

// Skips replies whose times has reached 0 and counts a positive one down; a negative one stays
// usable. Two matching replies, the first with times 1, answer the first request and the later
// ones in turn. The result is a copy, so it stays valid after the lock is released.
ScriptedReply FakeUpstream::Pick(const ReceivedRequest& req) {
  std::string text = req.AllContent();
  std::lock_guard lock(mutex_);
  for (auto& r : replies_) {
    if (r.times == 0) continue;
    if (!r.when_contains.empty() && text.find(r.when_contains) == std::string::npos) continue;
    if (r.times > 0) --r.times;
    return r;
  }
  return default_;
}

void FakeUpstream::Handle(const void* request, void* response) {
  const auto& http = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);
  ReceivedRequest req{http.path,
                      http.get_header_value("Authorization"),
                      http.get_header_value("Content-Type"),
                      http.body,
                      Json(),
                      std::chrono::steady_clock::now()};
  const std::string& body = http.body;
  {
    std::lock_guard lock(mutex_);
    connections_.emplace(http.remote_addr, http.remote_port);
  }
  // Delays and stalls end early when the caller closes its connection, and say when.
  struct CallerWatch {
    std::stop_source gone;
    std::shared_ptr<void> handle;
  };
  // Shared, because the content provider of a stream runs after Handle has returned and still
  // needs the stop source and the watch.
  auto caller = std::make_shared<CallerWatch>();
  caller->handle = watch_->Watch(http, caller->gone);
  try {
    // A body that does not parse leaves json null; the request is still recorded and answered.
    req.json = Json::parse(body);
  } catch (...) {
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    // Raises the count before comparing, so this request is included: with 2 in flight and a peak
    // of 2, both become 3.
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  }
  // Must run once for each request. The early returns call it themselves; a stream leaves it to
  // the release callback at the end.
  auto leave = [this] {
    std::lock_guard lock(mutex_);
    --in_flight_;
  };
  int64_t limit = 0;
  {
    std::lock_guard lock(mutex_);
    limit = context_limit_;
  }
  // Checked before Pick, so a refused request uses up no scripted reply. A request exactly at the
  // limit passes.
  if (int64_t tokens = CountTokens(req); limit > 0 && tokens > limit) {
    Json error = {{"code", 400},
                  {"message", "the request exceeds the available context size, try increasing it"},
                  {"type", "exceed_context_size_error"},
                  {"n_prompt_tokens", tokens},
                  {"n_ctx", limit}};
    res.status = 400;
    res.set_content(Json{{"error", error}}.dump(), "application/json");
    caller->handle.reset();
    leave();
    return;
  }
  ScriptedReply reply = Pick(req);
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!Wait(reply.delay_ms, caller->gone.get_token())) {
    caller->handle.reset();
    leave();
    return;
  }
  // A respond function takes precedence over content. It runs here without mutex_ held.
  std::string content = reply.respond ? reply.respond(req) : reply.content;
  std::string model = req.model();

  // An error status is answered whole even when a stream was asked for. raw_body is used only in
  // this branch, so it has no effect on a streamed 200.
  if (reply.status != 200 || !req.stream()) {
    res.status = reply.status;
    if (reply.raw_body) {
      res.set_content(*reply.raw_body, "application/json");
    } else {
      bool calls = reply.tool_calls.is_array() && !reply.tool_calls.empty();
      Json message = {{"role", "assistant"}, {"content", calls ? Json(nullptr) : Json(content)}};
      if (calls) message["tool_calls"] = reply.tool_calls;
      Json choice = Json::object();
      choice["index"] = 0;
      choice["message"] = message;
      choice["finish_reason"] = calls ? "tool_calls" : "stop";
      Json out = Json::object();
      out["id"] = "chatcmpl-fake";
      out["object"] = "chat.completion";
      out["created"] = 1;
      out["model"] = model;
      out["choices"] = Json::array({choice});
      out["usage"] = {{"prompt_tokens", 11}, {"completion_tokens", 7}, {"total_tokens", 18}};
      res.set_content(out.dump(), "application/json");
    }
    caller->handle.reset();
    leave();
    return;
  }

  std::vector<std::string> events;
  if (reply.raw_stream) {
    events.push_back(*reply.raw_stream);
  } else {
    bool calls = reply.tool_calls.is_array() && !reply.tool_calls.empty();
    std::vector<std::string> chunks = reply.stream_chunks;
    // The content stands in for missing chunks unless there are tool calls. stream_deltas does not
    // suppress it, so the content follows the deltas.
    if (chunks.empty() && !calls) chunks.push_back(content);
    events.push_back("data: " + Event(model, std::nullopt, nullptr).dump() + "\n\n");
    if (reply.stream_deltas.is_array()) {
      for (const auto& d : reply.stream_deltas) {
        Json e = Event(model, std::nullopt, nullptr);
        e["choices"][0]["delta"] = d;
        events.push_back("data: " + e.dump() + "\n\n");
      }
    }
    for (const auto& c : chunks)
      events.push_back("data: " + Event(model, c, nullptr).dump() + "\n\n");
    if (calls) {
      for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
        Json call = reply.tool_calls[i];
        // Streamed tool calls carry their position, so the receiver can tell them apart; the call
        // is copied to add it.
        call["index"] = i;
        Json e = Event(model, std::nullopt, nullptr);
        e["choices"][0]["delta"] = Json{{"tool_calls", Json::array({call})}};
        events.push_back("data: " + e.dump() + "\n\n");
      }
    }
    events.push_back("data: " + Event(model, std::nullopt, calls ? "tool_calls" : "stop").dump() +
                     "\n\n");
    const Json* options = req.json.is_object() && req.json.contains("stream_options")
                              ? &req.json["stream_options"]
                              : nullptr;
    // Sent only on request, with empty choices, after the finishing event and before [DONE].
    if (options != nullptr && options->is_object() && options->value("include_usage", false)) {
      Json usage = Event(model, std::nullopt, nullptr);
      usage["choices"] = Json::array();
      usage["usage"] = {{"prompt_tokens", 11}, {"completion_tokens", 7}, {"total_tokens", 18}};
      events.push_back("data: " + usage.dump() + "\n\n");
    }
    events.push_back("data: [DONE]\n\n");
  }
  res.status = 200;
  // The provider outlives this call, so it captures events, reply and caller by value.
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, events, reply, caller](size_t, httplib::DataSink& sink) {
        // Half of the events, rounded down: one content chunk makes four events (opening, content,
        // finish, [DONE]), of which the first two are sent.
        size_t stop_at = reply.close_mid_stream ? events.size() / 2 : events.size();
        auto gone = caller->gone.get_token();
        for (size_t i = 0; i < stop_at; ++i) {
          // The delay falls between events, not before the first. The stall comes before the event
          // at that index, so stall_after 2 sends two events and then waits.
          if (i > 0 && !Wait(reply.event_delay_ms, gone)) return false;
          if (static_cast<int>(i) == reply.stall_after && !Wait(reply.stall_ms, gone)) {
            return false;
          }
          {
            std::lock_guard lock(mutex_);
            // Taken before the write, so no client can receive an event earlier than its recorded
            // time.
            event_times_.push_back(std::chrono::steady_clock::now());
          }
          if (!sink.write(events[i].data(), events[i].size())) return false;
        }
        // Returning without sink.done() leaves the chunked body without its end, so the client
        // sees a broken stream.
        if (reply.close_mid_stream) return false;
        // [DONE] has already been sent; only the end of the HTTP body is late. This sleep does not
        // end early when the caller leaves.
        if (reply.end_delay_ms > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(reply.end_delay_ms));
        }
        sink.done();
        return true;
      },
      [leave, caller](bool) {
        // Runs after a finished and a broken-off stream alike, so the in-flight count drops in
        // both cases.
        caller->handle.reset();
        leave();
      });
}

// Call this before sending requests: it adds routes to a server that is already running.
void FakeUpstream::EnableControlRoutes() {
  server_->Post("/_script", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      Json j = Json::parse(req.body);
      std::lock_guard lock(mutex_);
      // Works on replies_ directly because ClearReplies and AddReply take mutex_ themselves.
      // Holding it throughout also keeps a chat request from seeing a half-replaced script.
      replies_.clear();
      for (const auto& r : j) replies_.push_back(ScriptedReplyFromJson(r));
      res.set_content("{}", "application/json");
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(e.what(), "text/plain");
    }
  });
  server_->Get("/_requests", [this](const httplib::Request&, httplib::Response& res) {
    Json out = Json::array();
    for (const auto& r : Requests()) out.push_back(ToJson(r));
    res.set_content(out.dump(), "application/json");
  });
  server_->Post("/_reset", [this](const httplib::Request&, httplib::Response& res) {
    // Both calls lock for themselves, so no lock is taken here. The default reply, context limit
    // and model information stay as set.
    Reset();
    ClearReplies();
    res.set_content("{}", "application/json");
  });
}

}  // namespace quirevo::testing
