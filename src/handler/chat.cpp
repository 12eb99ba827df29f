#include "handler/chat.h"

#include "config.h"
#include "handler/api_error.h"
#include "llm/length_refusal.h"
#include "llm/sse.h"
#include "service/path_extractor.h"
#include "util/log.h"
#include "util/md5.h"
#include "util/time_text.h"

namespace quirevo {
namespace {

// What one request keeps alive until its answer is written: the stop of everything it runs and
// the watch of its connection.
struct RequestStop {
  std::stop_source source;
  std::shared_ptr<void> watch;
};

// What the request came to by the estimate, for the answer to a refusal for length.
struct RequestSize {
  int64_t window = 0;  // the budget's window, 0 when unknown
  int64_t tokens = 0;  // the prompt's estimate and the answer's room
};

// The model server's address as people read it: without the credentials a URL may carry.
std::string AddressForPeople(std::string_view url) {
  size_t scheme = url.find("://");
  size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t at = url.find('@', host);
  if (at != std::string_view::npos && at < url.find('/', host)) {
    return std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
  }
  return std::string(url);
}

// The stable code of a refusal the page words for people: no connection to the model server,
// its key refused, too many requests. "" for the rest.
std::string_view RefusalCode(const Error& error) {
  if (error.kind == ErrorKind::kUnavailable) return "upstream_unreachable";
  if (error.status == 401 || error.status == 403) return "upstream_auth_refused";
  if (error.status == 429) return "rate_limited";
  return {};
}

// Answers a refusal: one for length as a 400 that says what to change, a model server out of
// reach with its address, any other as it came (a 429's Retry-After passed on).
void RefusalReply(httplib::Response& res, const Error& error, const RequestSize& size,
                  std::string_view base_url) {
  auto length = ReadLengthRefusal(error);
  if (!length) {
    std::string_view code = RefusalCode(error);
    if (error.kind != ErrorKind::kUnavailable) {
      ErrorReply(res, error, code);
      return;
    }
    Error unreachable = error;
    unreachable.message = fmt::format("the model server at {} cannot be reached ({})",
                                      AddressForPeople(base_url), error.message);
    ErrorReply(res, unreachable, code);
    return;
  }
  int64_t window = length->window > 0 ? length->window : size.window;
  int64_t tokens = length->prompt_tokens > 0 ? length->prompt_tokens : size.tokens;
  ErrorReply(res, 400, LengthRefusalMessage(window, tokens), "context_length_exceeded");
}

void handleStream(const httplib::Request& req, httplib::Response& res, const Client& client,
                  std::string body, const std::shared_ptr<RequestStop>& stop,
                  const ResponseWrites& writes, const RequestSize& size) {
  // The upstream's refusal keeps its status: the stream is only begun once its answer has.
  auto opened = OpenStream(client.WithStop(stop->source.get_token()), std::move(body));
  if (!opened) {
    Logf("proxy stream error: {}", opened.error().message);
    RefusalReply(res, opened.error(), size, client.BaseURL);
    return;
  }
  std::shared_ptr<UpstreamExchange> exchange = std::move(*opened);
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  res.set_header("X-Accel-Buffering", "no");
  std::string method = req.method;
  std::string path = req.path;
  res.set_chunked_content_provider(
      "text/event-stream",
      [exchange = std::move(exchange), method, path, stop, writes](
          size_t, httplib::DataSink& sink) mutable {
        // The held head leaves with the first events when they came with the upstream's head;
        // the relay flushes it whenever it would otherwise wait for the upstream.
        auto writer = NewStreamWriter(
            [&sink](std::string_view data) { return sink.write(data.data(), data.size()); },
            writes.send_held);
        try {
          if (exchange) {
            auto answer = RelayStream(*exchange, *writer, /*gather_answer=*/false);
            if (!answer) {
              Logf("proxy stream error: {}", answer.error().message);
              if (answer.error().status != kStatusClientGone)
                WriteErrorEvent(*writer, answer.error());
            }
          }
        } catch (const std::exception& e) {
          // The status is already sent; the failure ends the stream as an error event.
          Logf("[PANIC] {} {}: {}", method, path, e.what());
          WriteErrorEvent(*writer, Error{"internal server error"});
        }
        // The upstream connection goes back to the pool before the client sees the stream end,
        // so the client's next question finds it free.
        exchange.reset();
        if (writes.hold_rest) writes.hold_rest();
        WriteDone(*writer);
        sink.done();
        return true;
      },
      [stop](bool) { stop->watch.reset(); });
}

void handleNonStream(httplib::Response& res, const Client& client, const std::string& body,
                     const RequestSize& size) {
  auto answer = ChatPassThrough(client, body);
  if (!answer) {
    Logf("chat error: {}", answer.error().message);
    RefusalReply(res, answer.error(), size, client.BaseURL);
    return;
  }
  // The upstream's answer goes to the client as it came: its id, model, usage, finish reasons
  // and tool calls are what the client asked for.
  res.status = 200;
  res.set_content(*answer, "application/json");
}

}  // namespace

std::string LengthRefusalMessage(int64_t window, int64_t request_tokens) {
  std::string window_text = window > 0
                                ? fmt::format("the model's context window of {} tokens", window)
                                : std::string("the model's context window");
  std::string size_text = request_tokens > 0
                              ? fmt::format("this request needs about {} tokens", request_tokens)
                              : std::string("this request is too long");
  return fmt::format(
      "the model server refused the request: it does not fit {} ({}). Set CONTEXT_TOKENS to the "
      "model's real window, name fewer files, ask for a shorter answer (max_tokens) or start a "
      "shorter conversation",
      window_text, size_text);
}

std::string UpstreamModel(const std::string& requested, const std::string& configured) {
  if (requested.empty() || requested == configured || requested == kDefaultModel) return configured;
  return requested;
}

std::string EncodeSources(const std::vector<Chunk>& sources,
                          const std::vector<std::optional<Citation>>& citations) {
  Json list = Json::array();
  for (size_t i = 0; i < sources.size(); ++i) {
    const Chunk& c = sources[i];
    Json item = Json::object();
    item["path"] = c.FilePath;
    item["id"] = c.ID;
    item["start_byte"] = c.StartByte;
    item["end_byte"] = c.EndByte;
    if (i < citations.size()) {
      if (const auto& cited = citations[i]) AddCitationJson(item, *cited);
    }
    list.push_back(std::move(item));
  }
  return Base64URLEncode(WriteJSON(list));
}

namespace {

Json NoticeJson(const std::string& path, const std::string& reason) {
  Json item = Json::object();
  item["path"] = path;
  item["reason"] = reason;
  return item;
}

Json MoreNoticesJson(size_t count) {
  return NoticeJson("", fmt::format("{} more references could not be used", count));
}

}  // namespace

std::string EncodeNotices(const std::vector<Notice>& notices) {
  constexpr size_t kMaxListed = 50;
  // base64url turns every 3 bytes of JSON into 4 header bytes; the header's name, colon, space
  // and line end count too.
  constexpr size_t kValueBytes =
      kMaxNoticesHeaderBytes - std::string_view(kNoticesHeader).size() - 4;
  constexpr size_t kJsonBudget = kValueBytes / 4 * 3;
  // Room for the closing "N more" entry, at its longest.
  const size_t more_bytes = WriteJSON(MoreNoticesJson(notices.size())).size() + 1;
  Json list = Json::array();
  size_t used = 2;  // the brackets
  size_t listed = 0;
  for (; listed < notices.size() && listed < kMaxListed; ++listed) {
    Json item = NoticeJson(notices[listed].path, notices[listed].reason);
    size_t item_bytes = WriteJSON(item).size() + 1;  // with its comma
    bool last = listed + 1 == notices.size();
    // The list stays in request order: the first notice that does not fit ends it.
    if (used + item_bytes + (last ? 0 : more_bytes) > kJsonBudget) break;
    used += item_bytes;
    list.push_back(std::move(item));
  }
  if (listed < notices.size()) list.push_back(MoreNoticesJson(notices.size() - listed));
  return Base64URLEncode(WriteJSON(list));
}

std::vector<ChatMessage> convertMessages(const std::vector<Message>& messages) {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const Message& m : messages) out.push_back(CleanMessage(m));
  return out;
}

namespace {

// The messages sent upstream: those the pipeline prepared (its sources and notices go into the
// answer's headers), or the client's own when there is no pipeline or it failed.
std::vector<ChatMessage> PrepareMessages(const MessagePreparer& prepare,
                                         const ChatCompletionRequest& chat,
                                         const std::string& conversation_id,
                                         const std::stop_token& stop, const AnswerBudget& budget,
                                         httplib::Response& res) {
  Result<PreparedRequest> prepared = Fail("no pipeline");
  if (prepare) {
    prepared = prepare(chat.Messages, conversation_id, stop, budget);
    if (!prepared) Logf("process request error: {}", prepared.error().message);
  }
  if (!prepared) prepared = PassThroughMessages(chat.Messages, budget);
  if (!prepared->sources.empty()) {
    res.set_header(kSourcesHeader, EncodeSources(prepared->sources, prepared->citations));
  }
  if (!prepared->notices.empty()) res.set_header(kNoticesHeader, EncodeNotices(prepared->notices));
  return std::move(prepared->messages);
}

}  // namespace

HttpHandler ChatHandler(MessagePreparer prepare, std::shared_ptr<const Client> client,
                        ClientWatcher watcher, ResponseWrites writes,
                        std::shared_ptr<ModelWindows> windows) {
  return [prepare = std::move(prepare), client = std::move(client), watcher = std::move(watcher),
          writes = std::move(writes),
          windows = std::move(windows)](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST") {
      res.set_header("Allow", "POST, OPTIONS");
      ErrorReply(res, 405, "method not allowed");
      return;
    }
    auto decoded = DecodeChatCompletionRequest(req.body);
    if (!decoded) {
      // A body refused for its nesting says so: it is a limit, not a malformed document.
      bool too_deep = decoded.error().message == kTooDeepMessage;
      ErrorReply(res, 400,
                 too_deep ? fmt::format("invalid request body: {}", kTooDeepMessage)
                          : std::string("invalid request body"));
      return;
    }
    auto stop = std::make_shared<RequestStop>();
    if (watcher) stop->watch = watcher(req, stop->source);
    const ChatCompletionRequest& chat = *decoded;
    std::string model = UpstreamModel(chat.Model, client->Model);
    AnswerBudget budget = AnswerBudgetFor(windows ? windows->For(model) : 0, chat.Passed);
    std::vector<ChatMessage> messages =
        PrepareMessages(prepare, chat, req.get_header_value("X-Conversation-Id"),
                        stop->source.get_token(), budget, res);
    RequestSize size{budget.window, EstimateMessagesTokens(messages) + budget.answer_tokens};

    if (stop->source.stop_requested()) {
      // Nobody is left to read an answer; asking the upstream for one would only cost tokens.
      Logf("client went away before the answer: {} {}", req.method, req.path);
      ErrorReply(res, kStatusClientGone, "client closed the request");
      return;
    }
    std::string body = PassThroughBody(model, messages, chat.Stream, chat.Passed);
    if (chat.Stream) {
      handleStream(req, res, *client, std::move(body), stop, writes, size);
    } else {
      handleNonStream(res, client->WithStop(stop->source.get_token()), body, size);
    }
  };
}

}  // namespace quirevo
