#include "fake_upstream.h"

#include <sys/socket.h>

#include <httplib.h>

#include "server/http_server.h"

namespace quirevo::testing {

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

std::string ReceivedRequest::Message(const std::string& role) const {
  if (!json.is_object() || !json.contains("messages") || !json["messages"].is_array()) return "";
  for (const auto& m : json["messages"]) {
    if (m.value("role", "") == role) return m.value("content", "");
  }
  return "";
}

std::string ReceivedRequest::AllContent() const {
  std::string out;
  if (!json.is_object() || !json.contains("messages") || !json["messages"].is_array()) return out;
  for (const auto& m : json["messages"]) {
    if (m.is_object() && m.contains("content") && m["content"].is_string()) {
      out += m["content"].get<std::string>();
      out += '\n';
    }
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

ScriptedReply ScriptedReplyFromJson(const Json& j) {
  ScriptedReply r;
  r.when_contains = j.value("when_contains", "");
  r.status = j.value("status", 200);
  r.content = j.value("content", "ok");
  if (j.contains("raw_body")) r.raw_body = j["raw_body"].get<std::string>();
  if (j.contains("stream_chunks")) r.stream_chunks = j["stream_chunks"].get<std::vector<std::string>>();
  if (j.contains("raw_stream")) r.raw_stream = j["raw_stream"].get<std::string>();
  r.delay_ms = j.value("delay_ms", 0);
  r.event_delay_ms = j.value("event_delay_ms", 0);
  r.close_mid_stream = j.value("close_mid_stream", false);
  r.end_delay_ms = j.value("end_delay_ms", 0);
  r.times = j.value("times", -1);
  return r;
}

namespace {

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

FakeUpstream::FakeUpstream() : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(256); };
  server_->set_tcp_nodelay(true);
  // Like a real service, keep connections open for many requests.
  server_->set_keep_alive_max_count(100000);
  server_->Post(R"(.*chat/completions)", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      connections_.emplace(req.remote_addr, req.remote_port);
    }
    Handle(req.body, req.path, req.get_header_value("Authorization"),
           req.get_header_value("Content-Type"), &res);
  });
  int listen_fd = -1;
  server_->set_socket_options([&listen_fd](int sock) {
    httplib::default_socket_options(sock);
    listen_fd = sock;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The library listens with a backlog of 5; tests that open many requests at once would see
  // refused connections. Listening again on the bound socket raises the backlog.
  if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeUpstream::~FakeUpstream() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeUpstream::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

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
  max_in_flight_ = in_flight_;
}

std::vector<std::chrono::steady_clock::time_point> FakeUpstream::EventSendTimes() const {
  std::lock_guard lock(mutex_);
  return event_times_;
}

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

void FakeUpstream::Handle(const std::string& body, const std::string& path,
                          const std::string& auth, const std::string& content_type,
                          void* response) {
  auto& res = *static_cast<httplib::Response*>(response);
  ReceivedRequest req{path, auth, content_type, body, Json()};
  try {
    req.json = Json::parse(body);
  } catch (...) {
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  }
  auto leave = [this] {
    std::lock_guard lock(mutex_);
    --in_flight_;
  };
  ScriptedReply reply = Pick(req);
  if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
  std::string content = reply.respond ? reply.respond(req) : reply.content;
  std::string model = req.model();

  if (reply.status != 200 || !req.stream()) {
    res.status = reply.status;
    if (reply.raw_body) {
      res.set_content(*reply.raw_body, "application/json");
    } else {
      Json message = {{"role", "assistant"}, {"content", content}};
      Json choice = Json::object();
      choice["index"] = 0;
      choice["message"] = message;
      choice["finish_reason"] = "stop";
      Json out = Json::object();
      out["id"] = "chatcmpl-fake";
      out["object"] = "chat.completion";
      out["created"] = 1;
      out["model"] = model;
      out["choices"] = Json::array({choice});
      out["usage"] = {{"prompt_tokens", 11}, {"completion_tokens", 7}, {"total_tokens", 18}};
      res.set_content(out.dump(), "application/json");
    }
    leave();
    return;
  }

  std::vector<std::string> events;
  if (reply.raw_stream) {
    events.push_back(*reply.raw_stream);
  } else {
    std::vector<std::string> chunks = reply.stream_chunks;
    if (chunks.empty()) chunks.push_back(content);
    events.push_back("data: " + Event(model, std::nullopt, nullptr).dump() + "\n\n");
    for (const auto& c : chunks) events.push_back("data: " + Event(model, c, nullptr).dump() + "\n\n");
    events.push_back("data: " + Event(model, std::nullopt, "stop").dump() + "\n\n");
    events.push_back("data: [DONE]\n\n");
  }
  res.status = 200;
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, events, reply](size_t, httplib::DataSink& sink) {
        size_t stop_at = reply.close_mid_stream ? events.size() / 2 : events.size();
        for (size_t i = 0; i < stop_at; ++i) {
          if (i > 0 && reply.event_delay_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.event_delay_ms));
          }
          {
            std::lock_guard lock(mutex_);
            event_times_.push_back(std::chrono::steady_clock::now());
          }
          if (!sink.write(events[i].data(), events[i].size())) return false;
        }
        if (reply.close_mid_stream) return false;
        if (reply.end_delay_ms > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(reply.end_delay_ms));
        }
        sink.done();
        return true;
      },
      [leave](bool) { leave(); });
}

void FakeUpstream::EnableControlRoutes() {
  server_->Post("/_script", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      Json j = Json::parse(req.body);
      std::lock_guard lock(mutex_);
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
    Reset();
    ClearReplies();
    res.set_content("{}", "application/json");
  });
}

}  // namespace quirevo::testing
