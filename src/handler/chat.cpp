#include "handler/chat.h"

#include "llm/sse.h"
#include "service/path_extractor.h"
#include "util/log.h"
#include "util/md5.h"
#include "util/time_text.h"

namespace quirevo {
namespace {

void WriteErrorEvent(StreamWriter& writer, const std::string& stream_id, const std::string& model,
                     const std::string& message) {
  SSEChunk chunk;
  chunk.ID = stream_id;
  chunk.Object = "chat.completion.chunk";
  chunk.Created = UnixSeconds();
  chunk.Model = model;
  Choice choice;
  choice.Index = 0;
  choice.Delta = Delta{"", "\n\n[Error: " + message + "]"};
  chunk.Choices.push_back(std::move(choice));
  (void)WriteChunk(writer, ToJson(chunk));
}

void handleStream(const httplib::Request& req, httplib::Response& res,
                  std::shared_ptr<const Client> client, const std::string& model,
                  std::vector<ChatMessage> messages, const ChatOptions& options) {
  std::string stream_id = "chatcmpl-" + std::to_string(UnixNanos());
  std::string body = StreamRequestBody(model, messages, options);
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  res.set_header("X-Accel-Buffering", "no");
  std::string method = req.method;
  std::string path = req.path;
  res.set_chunked_content_provider(
      "text/event-stream",
      [client, body = std::move(body), stream_id, model, method, path](
          size_t, httplib::DataSink& sink) {
        auto writer = NewStreamWriter(
            [&sink](std::string_view data) { return sink.write(data.data(), data.size()); });
        try {
          auto answer = ProxyStream(*client, body, *writer, /*gather_answer=*/false);
          if (!answer) {
            Logf("proxy stream error: {}", answer.error().message);
            WriteErrorEvent(*writer, stream_id, model, answer.error().message);
          }
          WriteDone(*writer);
        } catch (const std::exception& e) {
          // The status is already sent; the error text is appended to the stream.
          Logf("[PANIC] {} {}: {}", method, path, e.what());
          writer->write("{\"error\":true,\"message\":\"internal server error\"}\n");
        }
        sink.done();
        return true;
      });
}

void handleNonStream(httplib::Response& res, const Client& client,
                     const std::vector<ChatMessage>& messages, const ChatOptions& options) {
  auto answer = client.Chat(messages, &options);
  if (!answer) {
    Logf("chat error: {}", answer.error().message);
    PlainError(res, 500, "LLM error: " + answer.error().message);
    return;
  }
  res.status = 200;
  res.set_content(WriteJSON(ToJson(*answer)) + "\n", "application/json");
}

}  // namespace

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
    if (i < citations.size() && citations[i]) AddCitationJson(item, *citations[i]);
    list.push_back(std::move(item));
  }
  return Base64URLEncode(WriteJSON(list));
}

std::string EncodeNotices(const std::vector<Notice>& notices) {
  constexpr size_t kMaxListed = 50;
  Json list = Json::array();
  for (size_t i = 0; i < notices.size() && i < kMaxListed; ++i) {
    Json item = Json::object();
    item["path"] = notices[i].path;
    item["reason"] = notices[i].reason;
    list.push_back(std::move(item));
  }
  if (notices.size() > kMaxListed) {
    Json item = Json::object();
    item["path"] = "";
    item["reason"] = fmt::format("{} more references could not be used", notices.size() - kMaxListed);
    list.push_back(std::move(item));
  }
  return Base64URLEncode(WriteJSON(list));
}

std::vector<ChatMessage> convertMessages(const std::vector<Message>& messages) {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const Message& m : messages) out.push_back({m.Role, CleanPaths(m.Content)});
  return out;
}

HttpHandler ChatHandler(MessagePreparer prepare, std::shared_ptr<const Client> client) {
  return [prepare = std::move(prepare), client = std::move(client)](const httplib::Request& req,
                                                                    httplib::Response& res) {
    if (req.method != "POST") {
      res.set_header("Allow", "POST, OPTIONS");
      PlainError(res, 405, "method not allowed");
      return;
    }
    auto decoded = DecodeChatCompletionRequest(req.body);
    if (!decoded) {
      PlainError(res, 400, "invalid request body");
      return;
    }
    const ChatCompletionRequest& chat = *decoded;
    std::string conversation_id = req.get_header_value("X-Conversation-Id");

    std::vector<ChatMessage> messages;
    if (prepare) {
      auto prepared = prepare(chat.Messages, conversation_id);
      if (prepared) {
        messages = std::move(prepared->messages);
        if (!prepared->sources.empty()) {
          res.set_header(kSourcesHeader, EncodeSources(prepared->sources, prepared->citations));
        }
        if (!prepared->notices.empty()) {
          res.set_header(kNoticesHeader, EncodeNotices(prepared->notices));
        }
      } else {
        Logf("process request error: {}", prepared.error().message);
        messages = convertMessages(chat.Messages);
      }
    } else {
      messages = convertMessages(chat.Messages);
    }

    ChatOptions options{chat.Temperature, chat.TopP, chat.PresencePenalty, chat.FrequencyPenalty};
    if (chat.Stream) {
      handleStream(req, res, client, chat.Model, std::move(messages), options);
    } else {
      handleNonStream(res, *client, messages, options);
    }
  };
}

}  // namespace quirevo
