#include "handler/mcp.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "mcp/session_table.h"
#include "mcp/tools.h"
#include "util/json.h"
#include "util/log.h"

namespace quirevo {
namespace {

constexpr const char* kSessionHeader = "Mcp-Session-Id";

void JsonReply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(WriteJSON(body), "application/json");
}

void RpcErrorReply(httplib::Response& res, int status, int code, const std::string& message) {
  JsonReply(res, status, mcp::ErrorResponse(nullptr, code, message));
}

// What a call keeps alive until its answer is written: the stop of its work and the watch of its
// connection.
struct CallStop {
  std::stop_source source;
  std::shared_ptr<void> watch;
};

std::string SseEvent(const Json& message) {
  return "event: message\ndata: " + WriteJSON(message) + "\n\n";
}

// The messages of one streamed call, handed from the threads that make them to the request's
// thread, which alone writes to the connection.
class EventQueue {
 public:
  void Push(const Json& message) {
    std::lock_guard lock(mutex_);
    events_.push_back(SseEvent(message));
    ready_.notify_one();
  }
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  // The next event, or nothing once the queue is closed and empty.
  std::optional<std::string> Pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !events_.empty(); });
    if (events_.empty()) return std::nullopt;
    std::string event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> events_;  // guarded by mutex_
  bool closed_ = false;             // guarded by mutex_
};

// Answers a tool call as an event stream: its progress notifications as they come, then its
// response. The call runs on a thread of its own; a client that stops reading stops its work.
void StreamCall(httplib::Response& res, const std::shared_ptr<mcp::Session>& session, Json message,
                const std::shared_ptr<CallStop>& stop, const ResponseWrites& writes) {
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [session, message = std::move(message), stop, writes](size_t, httplib::DataSink& sink) {
        // The head leaves at once: the first progress may be long in coming.
        if (writes.send_held) writes.send_held();
        auto queue = std::make_shared<EventQueue>();
        std::jthread call([session, message, stop, queue] {
          auto response = session->Handle(
              message, [queue](const Json& m) { queue->Push(m); }, stop->source.get_token());
          if (response) queue->Push(*response);
          queue->Close();
        });
        bool open = true;
        while (auto event = queue->Pop()) {
          if (open && !sink.write(event->data(), event->size())) {
            open = false;
            stop->source.request_stop();
          }
        }
        if (open) sink.done();
        return open;
      },
      [stop](bool) { stop->watch.reset(); });
}

bool AcceptsEvents(const httplib::Request& req) {
  return req.get_header_value("Accept").find("text/event-stream") != std::string::npos;
}

// The session a request names: null after answering 400 (none named) or 404 (unknown).
std::shared_ptr<mcp::Session> SessionOf(mcp::SessionTable& table, const httplib::Request& req,
                                        httplib::Response& res) {
  std::string id = req.get_header_value(kSessionHeader);
  if (id.empty()) {
    RpcErrorReply(res, 400, mcp::kInvalidRequest, "missing Mcp-Session-Id: send initialize first");
    return nullptr;
  }
  auto session = table.Find(id);
  if (!session) RpcErrorReply(res, 404, mcp::kInvalidRequest, "unknown or ended session");
  return session;
}

void Post(mcp::SessionTable& table, const ClientWatcher& watcher, const ResponseWrites& writes,
          const httplib::Request& req, httplib::Response& res) {
  std::string version = req.get_header_value("MCP-Protocol-Version");
  if (!version.empty() && !mcp::IsSupportedProtocolVersion(version)) {
    RpcErrorReply(res, 400, mcp::kInvalidRequest, "unsupported MCP-Protocol-Version " + version);
    return;
  }
  auto parsed = ParseJSON(req.body);
  if (!parsed) {
    RpcErrorReply(res, 400, mcp::kParseError, "parse error: " + parsed.error().message);
    return;
  }
  const Json& message = *parsed;
  mcp::MessageKind kind = mcp::KindOf(message);
  std::shared_ptr<mcp::Session> session;
  if (kind == mcp::MessageKind::kRequest && message["method"] == "initialize") {
    auto [id, opened] = table.Open();
    res.set_header(kSessionHeader, id);
    session = opened;
  } else if (kind == mcp::MessageKind::kInvalid) {
    RpcErrorReply(res, 400, mcp::kInvalidRequest, "not a JSON-RPC 2.0 message");
    return;
  } else {
    session = SessionOf(table, req, res);
    if (!session) return;
  }
  if (kind != mcp::MessageKind::kRequest) {
    (void)session->Handle(message, {}, {});
    res.status = 202;
    return;
  }
  auto stop = std::make_shared<CallStop>();
  if (watcher) stop->watch = watcher(req, stop->source);
  if (mcp::WantsProgress(message) && AcceptsEvents(req)) {
    StreamCall(res, session, message, stop, writes);
    return;
  }
  auto response = session->Handle(message, {}, stop->source.get_token());
  stop->watch.reset();
  JsonReply(res, 200,
            response
                ? *response
                : mcp::ErrorResponse(message["id"], mcp::kRequestCancelled, "request cancelled"));
}

}  // namespace

HttpHandler McpHandler(std::shared_ptr<const ChatService> service, ClientWatcher watcher,
                       ResponseWrites writes) {
  auto table = std::make_shared<mcp::SessionTable>(std::move(service));
  return [table, watcher = std::move(watcher), writes = std::move(writes)](
             const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") {
      Post(*table, watcher, writes, req, res);
    } else if (req.method == "DELETE") {
      std::string id = req.get_header_value(kSessionHeader);
      res.status = !id.empty() && table->End(id) ? 200 : 404;
    } else {
      // This server sends nothing unasked, so it offers no stream of its own.
      res.set_header("Allow", "POST, DELETE");
      RpcErrorReply(res, 405, mcp::kInvalidRequest, "method not allowed: use POST");
    }
  };
}

}  // namespace quirevo
