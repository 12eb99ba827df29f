#include "handler/chat.h"

#include <algorithm>

#include "config.h"
#include "handler/api_error.h"
#include "handler/background_preparation.h"
#include "handler/kept_answers.h"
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
  if (error.kind == ErrorKind::kUnauthenticated || error.kind == ErrorKind::kPermission) {
    return "upstream_auth_refused";
  }
  if (error.kind == ErrorKind::kResourceExhausted) return "rate_limited";
  return {};
}

// A refusal as the client is told of it: one for length as a 400 that says what to change (code
// context_length_exceeded), a model server out of reach with its address, any other as it came
// (a 429's Retry-After kept), each with the code the page words for people.
struct Refusal {
  Error error;
  std::string code;
};

Refusal ReadRefusal(const Error& error, const RequestSize& size, std::string_view base_url) {
  auto length = ReadLengthRefusal(error);
  if (!length) {
    Refusal refusal{error, std::string(RefusalCode(error))};
    if (error.kind == ErrorKind::kUnavailable) {
      refusal.error.message = fmt::format("the model server at {} cannot be reached ({})",
                                          AddressForPeople(base_url), error.message);
    }
    return refusal;
  }
  int64_t window = length->window > 0 ? length->window : size.window;
  int64_t tokens = length->prompt_tokens > 0 ? length->prompt_tokens : size.tokens;
  Error told{LengthRefusalMessage(window, tokens), ErrorKind::kInvalidInput};
  return {told, "context_length_exceeded"};
}

void RefusalReply(httplib::Response& res, const Error& error, const RequestSize& size,
                  std::string_view base_url) {
  Refusal refusal = ReadRefusal(error, size, base_url);
  ErrorReply(res, refusal.error, refusal.code);
}

void SetStreamHeaders(httplib::Response& res) {
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  res.set_header("X-Accel-Buffering", "no");
}

// Relays an opened answer to the client; a failure after the head ends the stream as an error
// event.
void RelayAnswer(std::shared_ptr<UpstreamExchange> exchange, StreamWriter& writer,
                 const ResponseWrites& writes) {
  if (exchange) {
    auto answer = RelayStream(*exchange, writer);
    if (!answer) {
      Logf("proxy stream error: {}", answer.error().message);
      if (answer.error().kind != ErrorKind::kCancelled) WriteErrorEvent(writer, answer.error());
    }
  }
  // The upstream connection goes back to the pool before the client sees the stream end, so the
  // client's next question finds it free.
  exchange.reset();
  if (writes.hold_rest) writes.hold_rest();
}

// Ends an answer's stream with "[DONE]"; a client gone by then only goes to the log.
void EndStream(StreamWriter& writer) {
  if (auto done = WriteDone(writer); !done)
    LogLine("[SSE] end of stream not delivered: client gone");
}

FlushingWrite SinkWrite(httplib::DataSink& sink) {
  return [&sink](std::string_view data) { return sink.write(data.data(), data.size()); };
}

// Runs one streamed answer's writing: what write does, then "[DONE]". A throw after the head
// ends the stream as an error event.
template <typename WriteAnswer>
httplib::ContentProviderWithoutLength StreamProvider(std::string method, std::string path,
                                                     ResponseWrites writes, WriteAnswer write) {
  return [method = std::move(method), path = std::move(path), writes = std::move(writes),
          write = std::move(write)](size_t, httplib::DataSink& sink) mutable {
    // The held head leaves with the first events when they came with the upstream's head; the
    // relay flushes it whenever it would otherwise wait for the upstream.
    auto writer = NewStreamWriter(SinkWrite(sink), writes.send_held);
    if (!writer) {
      Logf("[PANIC] {} {}: {}", method, path, writer.error().message);
      sink.done();
      return true;
    }
    try {
      write(*writer);
    } catch (const std::exception& e) {
      Logf("[PANIC] {} {}: {}", method, path, e.what());
      WriteErrorEvent(*writer, Error{"internal server error"});
    }
    EndStream(*writer);
    sink.done();
    return true;
  };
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
  SetStreamHeaders(res);
  res.set_chunked_content_provider(
      "text/event-stream",
      StreamProvider(
          req.method, req.path, writes,
          [exchange = std::shared_ptr<UpstreamExchange>(std::move(*opened)), writes](
              StreamWriter& writer) mutable { RelayAnswer(std::move(exchange), writer, writes); }),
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

Json SourcesJson(const std::vector<Chunk>& sources,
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
  return list;
}

std::string EncodeSources(const std::vector<Chunk>& sources,
                          const std::vector<std::optional<Citation>>& citations) {
  return Base64URLEncode(WriteJSON(SourcesJson(sources, citations)));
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

// The pipeline's result, or the client's own messages when there is no pipeline or it failed.
PreparedRequest PreparedOrPassThrough(Result<PreparedRequest> prepared,
                                      const ChatCompletionRequest& chat,
                                      const AnswerBudget& budget) {
  if (!prepared) {
    Logf("process request error: {}", prepared.error().message);
    return PassThroughMessages(chat.Messages, budget);
  }
  return std::move(*prepared);
}

// The sources and notices of a prepared request, as the answer's headers carry them.
std::vector<std::pair<const char*, std::string>> PreparedHeaders(const PreparedRequest& prepared) {
  std::vector<std::pair<const char*, std::string>> headers;
  if (!prepared.sources.empty()) {
    headers.emplace_back(kSourcesHeader, EncodeSources(prepared.sources, prepared.citations));
  }
  if (!prepared.notices.empty())
    headers.emplace_back(kNoticesHeader, EncodeNotices(prepared.notices));
  return headers;
}

// What a request sends upstream and how it is answered.
struct Answering {
  std::shared_ptr<const Client> client;
  std::string model;
  ChatCompletionRequest chat;
  AnswerBudget budget;
  std::shared_ptr<RequestStop> stop;
  ResponseWrites writes;
  std::stop_token token;  // stops the preparation and the upstream exchange
  // Told what the preparation came to, before the upstream is asked.
  std::function<void(const PreparedRequest&)> on_prepared;
  // Set when the head has not left yet (a kept answer): told when it may, or how it is refused.
  std::function<void(LiveAnswer::Head)> on_head;
};

// Writes the stream of an answer whose files are indexed: a comment for each step of the
// indexing (": indexing 120 of 1486"), then the sources and notices the head could not carry as
// comments named like the headers, then the answer. A refusal of the upstream arrives as an error
// event once the head has left. When the head has not left (a kept answer), it leaves with the
// first step of indexing, else with the sources and notices as headers once the upstream has
// begun its answer, or it is the upstream's refusal.
void WriteAnswerAfterIndexing(BackgroundPreparation& preparation, const Answering& a,
                              StreamWriter& writer) {
  constexpr auto kBeat = std::chrono::seconds(5);
  bool head_left = !a.on_head;
  // A head that has not left waits for files to be indexed: a preparation that ends before
  // leaves the head to the upstream's answer.
  if (head_left || !preparation.WaitForEndOrIndexing()) {
    if (!head_left) a.on_head({});
    head_left = true;
    while (auto step = preparation.NextProgress(kBeat)) {
      writer.write(": " + *step + "\n\n");
      if (writer.flush) writer.flush();
    }
  }
  PreparedRequest prepared = PreparedOrPassThrough(preparation.Take(), a.chat, a.budget);
  if (a.on_prepared) a.on_prepared(prepared);
  LiveAnswer::Head head;
  for (auto& [name, value] : PreparedHeaders(prepared)) {
    if (!head_left) {
      head.headers.emplace_back(name, std::move(value));
      continue;
    }
    writer.write(fmt::format(": {}: {}\n\n", name, value));
  }
  if (a.token.stop_requested()) {
    LogLine("client went away before the answer: stream");
    return;
  }
  RequestSize size{a.budget.window,
                   EstimateMessagesTokens(prepared.messages) + a.budget.answer_tokens};
  std::string body = PassThroughBody(a.model, prepared.messages, true, a.chat.Passed);
  auto opened = OpenStream(a.client->WithStop(a.token), std::move(body));
  if (!opened) {
    Logf("proxy stream error: {}", opened.error().message);
    Refusal refusal = ReadRefusal(opened.error(), size, a.client->BaseURL);
    if (!head_left) a.on_head({refusal.error, refusal.code, std::move(head.headers)});
    WriteErrorEvent(writer, refusal.error, refusal.code);
    if (a.writes.hold_rest) a.writes.hold_rest();
    return;
  }
  if (!head_left) a.on_head(std::move(head));
  RelayAnswer(std::move(*opened), writer, a.writes);
}

// Answers with the client's stream at once: its files are being indexed, which may take long.
void handleStreamWhileIndexing(const httplib::Request& req, httplib::Response& res,
                               const std::shared_ptr<BackgroundPreparation>& preparation,
                               Answering answering) {
  SetStreamHeaders(res);
  auto stop = answering.stop;
  auto writes = answering.writes;
  res.set_chunked_content_provider(
      "text/event-stream",
      StreamProvider(req.method, req.path, writes,
                     [preparation, answering = std::move(answering)](StreamWriter& writer) {
                       WriteAnswerAfterIndexing(*preparation, answering, writer);
                     }),
      [stop](bool) { stop->watch.reset(); });
}

// A name the page gives an answer it asks to be kept: letters, digits, "-" and "_", at most 64.
bool IsAnswerName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The text of the last question: a page that comes back without its answer finds it by that.
std::string LastQuestion(const std::vector<Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role == "user") return it->Content;
  }
  return "";
}

Json NoticesJson(const std::vector<Notice>& notices) {
  Json list = Json::array();
  for (const Notice& n : notices) list.push_back(NoticeJson(n.path, n.reason));
  return list;
}

// Writes a kept answer: its preparation's steps, then the upstream's answer, as the stream of
// an answer whose files are indexed has them. Runs on the answer's own thread, which nothing of
// the request's connection stops.
void ProduceKeptAnswer(const MessagePreparer& prepare, Answering a, const std::string& conversation,
                       LiveAnswer& answer, const std::stop_token& stop) {
  a.token = stop;
  a.writes = {};  // the connection's sending belongs to the request's thread
  a.on_prepared = [&answer](const PreparedRequest& p) {
    answer.SetLists(SourcesJson(p.sources, p.citations), NoticesJson(p.notices));
  };
  a.on_head = [&answer](LiveAnswer::Head head) { answer.DecideHead(std::move(head)); };
  StreamWriter writer = answer.Writer();
  {
    BackgroundPreparation preparation(prepare, a.chat.Messages, conversation, stop, a.budget);
    WriteAnswerAfterIndexing(preparation, a, writer);
  }
  EndStream(writer);
}

// Answers a request whose answer the page asked to keep: the answer runs on without the
// connection, which only follows it; the connection's close ends the following alone. False,
// answering nothing, when no more answers can be kept now.
bool handleKeptStream(const httplib::Request& req, httplib::Response& res, KeptAnswers& kept,
                      const MessagePreparer& prepare, Answering answering,
                      const std::string& conversation, const ClientWatcher& watcher) {
  AnswerRecord head;
  head.answer_id = req.get_header_value(kKeepAnswerHeader);
  head.question = LastQuestion(answering.chat.Messages);
  auto send_held = answering.writes.send_held;
  auto live =
      kept.Start(conversation, std::move(head),
                 [prepare, answering = std::move(answering), conversation](
                     LiveAnswer& answer, const std::stop_token& stop) mutable {
                   ProduceKeptAnswer(prepare, std::move(answering), conversation, answer, stop);
                 });
  if (!live) return false;
  auto follow = std::make_shared<RequestStop>();
  if (watcher) follow->watch = watcher(req, follow->source);
  // The head waits, as any streamed answer's does, for the first step of indexing or the
  // upstream's answer, so a refusal keeps its status and the sources their headers. The answer
  // runs on whatever the request's own connection does meanwhile.
  std::optional<LiveAnswer::Head> opening = live->WaitForHead(follow->source.get_token());
  if (opening && opening->refusal) {
    for (const auto& [name, value] : opening->headers) res.set_header(name, value);
    ErrorReply(res, *opening->refusal, opening->code);
    return true;
  }
  if (opening) {
    for (const auto& [name, value] : opening->headers) res.set_header(name, value);
  }
  SetStreamHeaders(res);
  res.set_chunked_content_provider(
      "text/event-stream",
      [live, follow, send_held](size_t, httplib::DataSink& sink) {
        // The head leaves at once: the page shows the answer's progress from it.
        if (send_held) send_held();
        size_t offset = 0;
        for (;;) {
          LiveAnswer::Piece piece = live->ReadFrom(offset, follow->source.get_token());
          if (!piece.bytes.empty() && !sink.write(piece.bytes.data(), piece.bytes.size())) break;
          offset += piece.bytes.size();
          if (piece.ended || follow->source.stop_requested()) break;
        }
        sink.done();
        return true;
      },
      [follow](bool) { follow->watch.reset(); });
  return true;
}

}  // namespace

namespace {

// What every chat request is served with, shared read-only by the request threads.
struct ChatEndpoint {
  MessagePreparer prepare;
  std::shared_ptr<const Client> client;
  ClientWatcher watcher;
  ResponseWrites writes;
  std::shared_ptr<ModelWindows> windows;
  std::shared_ptr<KeptAnswers> kept;
};

// One request as the endpoint reads it.
struct ChatCall {
  ChatCompletionRequest chat;
  std::string model;  // the upstream's name for the model asked for
  AnswerBudget budget;
  std::string conversation;
};

// The client's request, or nothing once it has been refused.
std::optional<ChatCall> ReadCall(const ChatEndpoint& e, const httplib::Request& req,
                                 httplib::Response& res) {
  if (req.method != "POST") {
    res.set_header("Allow", "POST, OPTIONS");
    ErrorReply(res, 405, "method not allowed");
    return std::nullopt;
  }
  auto decoded = DecodeChatCompletionRequest(req.body);
  if (!decoded) {
    // A body refused for its nesting says so: it is a limit, not a malformed document.
    ErrorReply(res, 400,
               decoded.error().over_limit ? "invalid request body: " + decoded.error().message
                                          : std::string("invalid request body"));
    return std::nullopt;
  }
  std::string model = UpstreamModel(decoded->Model, e.client->Model);
  AnswerBudget budget = AnswerBudgetFor(e.windows ? e.windows->For(model) : 0, decoded->Passed);
  return ChatCall{std::move(*decoded), std::move(model), budget,
                  req.get_header_value("X-Conversation-Id")};
}

// The page's own streamed answers, named and tied to a conversation, outlive its connection:
// true when the request is one and has been answered as a kept answer. Every other request (and
// one beyond the kept answers' limit) ends with its client.
bool ServeKept(const ChatEndpoint& e, const httplib::Request& req, httplib::Response& res,
               const ChatCall& call) {
  if (!e.kept || !e.prepare || !call.chat.Stream ||
      !IsAnswerName(req.get_header_value(kKeepAnswerHeader)) ||
      !ValidateConversationID(call.conversation)) {
    return false;
  }
  return handleKeptStream(req, res, *e.kept, e.prepare,
                          Answering{e.client, call.model, call.chat, call.budget, nullptr, {}},
                          call.conversation, e.watcher);
}

// The pipeline's preparation of the request, or nothing when the answer has been written
// meanwhile (a stream whose files were to be indexed).
std::optional<Result<PreparedRequest>> Prepare(const ChatEndpoint& e, const httplib::Request& req,
                                               httplib::Response& res, ChatCall& call,
                                               const std::shared_ptr<RequestStop>& stop) {
  if (!e.prepare) return Result<PreparedRequest>(Fail("no pipeline"));
  std::stop_token token = stop->source.get_token();
  if (!call.chat.Stream) {
    return e.prepare(call.chat.Messages, call.conversation, token, call.budget, {});
  }
  // A streamed answer's head leaves as soon as files are to be indexed; until then it waits for
  // the whole preparation, so a refusal keeps its status and the sources their headers.
  auto preparation = std::make_shared<BackgroundPreparation>(e.prepare, call.chat.Messages,
                                                             call.conversation, token, call.budget);
  if (preparation->WaitForEndOrIndexing()) return preparation->Take();
  handleStreamWhileIndexing(
      req, res, preparation,
      Answering{e.client, call.model, std::move(call.chat), call.budget, stop, e.writes, token});
  return std::nullopt;
}

// Asks the upstream with the prepared messages and answers the client, streamed or whole.
void Answer(const ChatEndpoint& e, const httplib::Request& req, httplib::Response& res,
            const ChatCall& call, Result<PreparedRequest> result,
            const std::shared_ptr<RequestStop>& stop) {
  PreparedRequest prepared = PreparedOrPassThrough(std::move(result), call.chat, call.budget);
  for (auto& [name, value] : PreparedHeaders(prepared)) res.set_header(name, value);
  std::vector<ChatMessage>& messages = prepared.messages;
  RequestSize size{call.budget.window,
                   EstimateMessagesTokens(messages) + call.budget.answer_tokens};
  if (stop->source.stop_requested()) {
    // Nobody is left to read an answer; asking the upstream for one would only cost tokens.
    Logf("client went away before the answer: {} {}", req.method, req.path);
    ErrorReply(res, kStatusClientGone, "client closed the request");
    return;
  }
  std::string body = PassThroughBody(call.model, messages, call.chat.Stream, call.chat.Passed);
  if (call.chat.Stream) {
    handleStream(req, res, *e.client, std::move(body), stop, e.writes, size);
  } else {
    handleNonStream(res, e.client->WithStop(stop->source.get_token()), body, size);
  }
}

void ServeChat(const ChatEndpoint& e, const httplib::Request& req, httplib::Response& res) {
  std::optional<ChatCall> call = ReadCall(e, req, res);
  if (!call || ServeKept(e, req, res, *call)) return;
  auto stop = std::make_shared<RequestStop>();
  if (e.watcher) stop->watch = e.watcher(req, stop->source);
  std::optional<Result<PreparedRequest>> result = Prepare(e, req, res, *call, stop);
  if (!result) return;
  Answer(e, req, res, *call, std::move(*result), stop);
}

}  // namespace

HttpHandler ChatHandler(MessagePreparer prepare, std::shared_ptr<const Client> client,
                        ClientWatcher watcher, ResponseWrites writes,
                        std::shared_ptr<ModelWindows> windows, std::shared_ptr<KeptAnswers> kept) {
  auto endpoint = std::make_shared<const ChatEndpoint>(
      ChatEndpoint{std::move(prepare), std::move(client), std::move(watcher), std::move(writes),
                   std::move(windows), std::move(kept)});
  return [endpoint](const httplib::Request& req, httplib::Response& res) {
    ServeChat(*endpoint, req, res);
  };
}

}  // namespace quirevo
