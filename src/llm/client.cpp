#include "llm/client.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <mutex>
#include <span>
#include <vector>

#include "util/redact.h"

#include "llm/call_limit.h"
#include "util/parallel.h"

namespace quirevo {

// A libcurl share handle holding the connection cache, DNS cache and TLS sessions of every
// exchange, so calls to the same upstream reuse their connections, and the idle transfer
// handles of finished exchanges: a handle carries its own event loop (sockets and buffers),
// so reusing it spares every exchange that setup.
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
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~ConnectionPool() {
    for (CURL* c : idle_) curl_easy_cleanup(c);
    curl_share_cleanup(share_);
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  CURLSH* handle() const { return share_; }

  // An idle transfer handle, or a new one (null when libcurl cannot make one).
  CURL* Acquire() {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        CURL* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }

  // Takes a handle back after its exchange; beyond kMaxIdle handles it is freed.
  void Release(CURL* c) {
    {
      std::lock_guard lock(idle_mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }

  // Idle connections kept open to the upstream. Indexing alone runs 20 exchanges per file and
  // several files at once; a smaller cache would close a connection after almost every one.
  static constexpr long kMaxConnections = 128;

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
  static constexpr size_t kMaxIdle = 64;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> mutexes_;
  std::mutex idle_mutex_;
  std::vector<CURL*> idle_;
};

Client::Client(std::string base_url, std::string api_key, std::string model)
    : BaseURL(std::move(base_url)),
      APIKey(std::move(api_key)),
      Model(std::move(model)),
      pool(std::make_shared<ConnectionPool>()) {}

namespace {

struct Transfer {
  CURL* curl = nullptr;
  const BodyReceiver* on_200 = nullptr;
  ExchangeResult result;
  bool status_known = false;
  bool stopped_by_receiver = false;
  // After the receiver finished: the rest of the response is dropped until the deadline.
  bool draining = false;
  size_t drained = 0;
  std::chrono::steady_clock::time_point drain_deadline;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->draining) {
    t->drained += n;
    return t->drained <= kMaxDrain ? n : CURL_WRITEFUNC_ERROR;
  }
  if (!t->status_known) {
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->result.status);
    t->status_known = true;
    // A whole body is gathered in one buffer sized once from the announced length.
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    bool gathered = t->result.status != 200 || t->on_200 == nullptr || !*t->on_200;
    if (gathered && length > 0 && length <= (64 << 20)) {
      t->result.body.reserve(static_cast<size_t>(length));
    }
  }
  if (t->result.status == 200 && t->on_200 != nullptr && *t->on_200) {
    switch ((*t->on_200)(std::string_view(data, n))) {
      case Receive::kMore:
        break;
      case Receive::kFinish:
        t->draining = true;
        t->drain_deadline = std::chrono::steady_clock::now() + kDrainTime;
        break;
      case Receive::kStop:
        t->stopped_by_receiver = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  t->result.body.append(data, n);
  return n;
}

// Gives up a response that goes on too long after its receiver finished; libcurl calls this at
// least about once a second, also while no bytes arrive.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->draining && std::chrono::steady_clock::now() > t->drain_deadline ? 1 : 0;
}

// Lends a transfer handle of the pool for one exchange and returns it afterwards.
class PooledHandle {
 public:
  explicit PooledHandle(ConnectionPool& pool) : pool_(pool), curl_(pool.Acquire()) {}
  ~PooledHandle() {
    if (curl_ == nullptr) return;
    // Nothing of this exchange (buffers, callbacks) may be reachable from the idle handle.
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, nullptr);
    pool_.Release(curl_);
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  CURL* get() const { return curl_; }

 private:
  ConnectionPool& pool_;
  CURL* curl_;
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<ExchangeResult> PostChatCompletions(const Client& client, const std::string& body,
                                           const BodyReceiver& on_200) {
  PooledHandle curl(*client.pool);
  if (curl.get() == nullptr) return Fail("create request: cannot create a transfer");
  std::string url = client.BaseURL + "/chat/completions";
  std::string auth = "Authorization: Bearer " + client.APIKey;
  curl_slist* raw_headers = nullptr;
  raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
  raw_headers = curl_slist_append(raw_headers, auth.c_str());
  raw_headers = curl_slist_append(raw_headers, "Accept:");
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, SlistFree> headers(raw_headers);

  Transfer t;
  t.curl = curl.get();
  t.on_200 = &on_200;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 3600L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_SHARE, client.pool->handle());
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, ConnectionPool::kMaxConnections);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quirevo");

  CURLcode rc = curl_easy_perform(c);
  if (!t.status_known) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.result.status);
  // A receiver that had all it wanted ends the exchange well, whatever became of the rest.
  if (rc != CURLE_OK && !t.stopped_by_receiver && !t.draining) {
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      return Failf("create request: {}", detail);
    }
    // A failure after the status line arrived keeps what was read so far.
    if (t.result.status == 0) return Failf("send request: {}", detail);
  }
  return std::move(t.result);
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

Status ReadOptionalString(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return TypeError(key);
  out = v->get<std::string>();
  return Ok();
}

Status ReadString(const Json& obj, std::string_view key, std::string& out) {
  std::optional<std::string> value;
  if (auto s = ReadOptionalString(obj, key, value); !s) return s;
  if (value) out = std::move(*value);
  return Ok();
}

Status ReadCount(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_number_integer()) return TypeError(key);
  out = v->get<int64_t>();
  return Ok();
}

}  // namespace

Result<ChatResponse> DecodeChatResponse(std::string_view body) {
  auto parsed = ParseFirstJSON(body);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& root = *parsed;
  ChatResponse out;
  if (root.is_null()) return out;
  if (!root.is_object()) return std::unexpected(TypeError("response").error());
  if (auto s = ReadString(root, "id", out.ID); !s) return std::unexpected(s.error());
  if (const Json* choices = FindKey(root, "choices"); choices != nullptr && !choices->is_null()) {
    if (!choices->is_array()) return std::unexpected(TypeError("choices").error());
    out.Choices.emplace();
    for (const Json& c : *choices) {
      ChatChoice choice;
      if (c.is_object()) {
        if (const Json* msg = FindKey(c, "message"); msg != nullptr && !msg->is_null()) {
          if (!msg->is_object()) return std::unexpected(TypeError("message").error());
          if (auto s = ReadString(*msg, "content", choice.Content); !s) {
            return std::unexpected(s.error());
          }
        }
        if (auto s = ReadOptionalString(c, "finish_reason", choice.FinishReason); !s) {
          return std::unexpected(s.error());
        }
      } else if (!c.is_null()) {
        return std::unexpected(TypeError("choice").error());
      }
      out.Choices->push_back(std::move(choice));
    }
  }
  if (const Json* usage = FindKey(root, "usage"); usage != nullptr && !usage->is_null()) {
    if (!usage->is_object()) return std::unexpected(TypeError("usage").error());
    if (auto s = ReadCount(*usage, "prompt_tokens", out.Usage.PromptTokens); !s) {
      return std::unexpected(s.error());
    }
    if (auto s = ReadCount(*usage, "completion_tokens", out.Usage.CompletionTokens); !s) {
      return std::unexpected(s.error());
    }
  }
  return out;
}

namespace {

struct MessageView {
  std::string_view role;
  std::string_view content;
};

std::vector<MessageView> Views(const std::vector<ChatMessage>& messages) {
  std::vector<MessageView> views;
  views.reserve(messages.size());
  for (const ChatMessage& m : messages) views.push_back({m.Role, m.Content});
  return views;
}

// Appends the JSON list of {"role", "content"} objects sent upstream. Prompts of indexing run to
// tens of kilobytes and thousands of them are sent per file, so request bodies are written
// directly: each prompt is escaped once into the body and never copied into a document first.
void AppendMessages(std::string& out, std::span<const MessageView> messages) {
  size_t size = 2;
  for (const MessageView& m : messages) size += m.role.size() + m.content.size() + m.content.size() / 8 + 32;
  out.reserve(out.size() + size);
  out += '[';
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"role\":";
    AppendJSONString(out, messages[i].role);
    out += ",\"content\":";
    AppendJSONString(out, messages[i].content);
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

Result<ChatResponse> Exchange(const Client& client, const std::string& body) {
  // Whole exchanges are the calls indexing and retrieval multiply; they share one cap.
  auto slot = AcquireUpstreamCall(CurrentStopToken());
  if (!slot) return Wrap("send request", slot.error());
  auto exchange = PostChatCompletions(client, body, nullptr);
  if (!exchange) return std::unexpected(exchange.error());
  if (exchange->status != 200)
    return Failf("API error {}: {}", exchange->status, Redact(exchange->body));
  auto decoded = DecodeChatResponse(exchange->body);
  if (!decoded) return Wrap("decode response", decoded.error());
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
  auto response = Exchange(*this, ChatRequestBody(Model, messages, nullptr));
  if (!response) return std::unexpected(response.error());
  if (!response->Choices || response->Choices->empty()) return Fail("no choices in response");
  return std::move((*response->Choices)[0].Content);
}

std::string StreamRequestBody(const std::string& model, const std::vector<ChatMessage>& messages,
                              const ChatOptions& options) {
  std::string out = "{";
  if (options.FrequencyPenalty) {
    out += "\"frequency_penalty\":" + WriteJSON(Json(*options.FrequencyPenalty)) + ",";
  }
  out += "\"messages\":";
  AppendMessages(out, Views(messages));
  out += ",\"model\":";
  AppendJSONString(out, model);
  AppendOption(out, "presence_penalty", options.PresencePenalty);
  out += ",\"stream\":true";
  AppendOption(out, "temperature", options.Temperature);
  AppendOption(out, "top_p", options.TopP);
  out += '}';
  return out;
}

}  // namespace quirevo
