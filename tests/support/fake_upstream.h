// A fake upstream chat-completions service for tests: a real HTTP server on 127.0.0.1 at a free
// port that answers whole and streamed requests from a script, and records what it received and
// how many requests were in flight at once. All methods are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/json.h"

namespace httplib {
class Server;
}
namespace quirevo {
class DisconnectWatch;
}

namespace quirevo::testing {

struct ReceivedRequest {
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
  Json json;                                       // the parsed body (null when it is not JSON)
  std::chrono::steady_clock::time_point received;  // when its head and body had arrived

  bool stream() const;
  std::string model() const;
  // Content of the first message with this role ("" when there is none).
  std::string Message(const std::string& role) const;
  // All message contents joined by line feeds.
  std::string AllContent() const;
};

struct ScriptedReply {
  std::string when_contains;  // used when some message contains this text ("" matches all)
  int status = 200;
  std::string content = "ok";              // the answer text
  std::optional<std::string> raw_body;     // a whole answer sent verbatim instead of JSON
  std::vector<std::string> stream_chunks;  // streamed: one delta event per entry (default: content)
  std::optional<std::string> raw_stream;   // streamed: the body sent verbatim instead of events
  // streamed: whole delta objects ({"reasoning_content": "..."}), one event each, sent before
  // the stream_chunks (a thinking model's reasoning comes before its answer)
  Json stream_deltas;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  int delay_ms = 0;                                          // wait before answering
  int event_delay_ms = 0;         // streamed: wait before each event after the first
  bool close_mid_stream = false;  // streamed: drop the connection before [DONE]
  int end_delay_ms = 0;           // streamed: wait after the last event before ending
  int stall_after = -1;           // streamed: after this many events, send nothing
  int stall_ms = 0;               //   for this long (then go on)
  Json tool_calls;                // an array: the answer calls these tools instead
  int times = -1;                 // how often this reply may be used; -1 = always
  // Computes the answer text from the request; overrides content when set.
  std::function<std::string(const ReceivedRequest&)> respond;
};

// Reads a reply from its JSON form (keys as the field names). Streamed answers end with a usage
// event when the request asks for one ("stream_options": {"include_usage": true}).
ScriptedReply ScriptedReplyFromJson(const Json& j);
Json ToJson(const ReceivedRequest& r);

class FakeUpstream {
 public:
  FakeUpstream();  // starts serving at once
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // Replies are tried in the order added; the first that matches and is not used up answers.
  void AddReply(ScriptedReply reply);
  void ClearReplies();
  void SetDefault(ScriptedReply reply);

  // What GET .../models answers (default: 404 with an empty body). These asks are counted on
  // their own, not among Requests().
  void SetModelList(int status, std::string body);
  size_t ModelListRequests() const;

  std::vector<ReceivedRequest> Requests() const;
  size_t RequestCount() const;
  int MaxInFlight() const;
  // Distinct client connections that carried requests (a reused connection counts once).
  size_t ConnectionCount() const;
  void Reset();  // forgets requests, counters and abandoned exchanges, keeps replies

  // Steady-clock times at which streamed events were sent, in order (for ordering checks).
  std::vector<std::chrono::steady_clock::time_point> EventSendTimes() const;

  // Steady-clock times at which a caller closed its connection while its reply was still
  // delayed or stalled (each such wait ends then).
  std::vector<std::chrono::steady_clock::time_point> AbandonTimes() const;

  // Adds the control routes used by the stand-alone executable (/_script, /_requests, /_reset).
  void EnableControlRoutes();

  // What a model server tells about its models' context windows, as the three kinds of server
  // people run answer it: llama-server's GET /props, the model list of vLLM and others (GET
  // /models and /v1/models), Ollama's POST /api/show. Each answers 404 until set.
  void SetProps(Json body);
  void SetModelList(Json body);
  void SetShow(Json body);
  // The paths of those questions received, in order.
  std::vector<std::string> InfoRequests() const;

  // Refuses chat requests whose messages exceed n_ctx tokens with llama-server's 400
  // (exceed_context_size_error); 0 refuses none. Tokens are counted as a quarter of the
  // messages' bytes: fewer than the server's estimate counts for any text.
  void SetContextLimit(int64_t n_ctx);
  static int64_t CountTokens(const ReceivedRequest& request);

 private:
  void Handle(const void* request, void* response);
  // Waits, or less when the caller goes away; returns false then (and records when).
  bool Wait(int ms, const std::stop_token& caller_gone);
  ScriptedReply Pick(const ReceivedRequest& req);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<ScriptedReply> replies_;
  ScriptedReply default_;
  std::vector<ReceivedRequest> requests_;
  std::set<std::pair<std::string, int>> connections_;  // client address and port
  std::vector<std::chrono::steady_clock::time_point> event_times_;
  std::vector<std::chrono::steady_clock::time_point> abandon_times_;
  std::shared_ptr<DisconnectWatch> watch_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  std::optional<Json> props_;
  std::optional<Json> show_;
  std::vector<std::string> info_requests_;
  int64_t context_limit_ = 0;
  int model_list_status_ = 404;
  std::string model_list_body_;
  size_t model_list_requests_ = 0;
};

}  // namespace quirevo::testing
