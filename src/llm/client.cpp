#include "llm/client.h"

#include <optional>

#include "util/redact.h"
#include "util/text.h"

namespace quirevo {

Client::Client(std::string base_url, std::string api_key, std::string model, UpstreamLimits limits)
    : BaseURL(std::move(base_url)),
      APIKey(std::move(api_key)),
      Model(std::move(model)),
      Limits(limits),
      pool(NewConnectionPool()) {}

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
ExchangeTarget Client::Target() const {
  return ExchangeTarget{BaseURL + "/chat/completions", APIKey, Limits, Stop, pool};
}

namespace {

// Hides the server's credentials in a whole answer. A secret is only ever written inside a JSON
// string, and its mask holds no character that would need escaping there, so the answer stays
// the same JSON with the secret's text replaced; an answer without one is left untouched.
void RedactAnswer(std::string& answer) {
  if (auto redacted = RedactIfNeeded(answer)) answer = std::move(*redacted);
}

// The places of the call limit that one whole answer holds until it has been read.
struct CallPlaces {
  UpstreamCallShare::Place share;
  UpstreamCallSlot cap;
};

// Takes a place of the client's share first (a call waiting for its share holds no place of the
// cap), then one of the cap. The client's stop ends the wait as it ends the exchange.
Result<CallPlaces> TakeCallPlaces(const Client& client) {
  auto share = client.Share ? client.Share->Acquire(client.Stop)
                            : Result<UpstreamCallShare::Place>(UpstreamCallShare::Place{});
  if (!share) return Wrap("send request", share.error());
  auto cap = AcquireUpstreamCall(client.Stop);
  if (!cap) return Wrap("send request", cap.error());
  return CallPlaces{std::move(*share), std::move(*cap)};
}

enum class AnswerForm { kWhole, kStreamed };

// One call to the model server whose answer began: the exchange to read, and the places of the
// call limit it holds until it is destroyed (none for a streamed answer; see client.h).
struct OpenedCall {
  std::optional<CallPlaces> places;
  std::unique_ptr<UpstreamExchange> exchange;
};

// The one path of every call to the model server: the places of the call limit, the exchange,
// and a refusal read whole into its error.
Result<OpenedCall> OpenCall(const Client& client, std::string body, AnswerForm form) {
  OpenedCall call;
  if (form == AnswerForm::kWhole) call.places.emplace(QUIREVO_TRY(TakeCallPlaces(client)));
  call.exchange = QUIREVO_TRY(UpstreamExchange::Open(client.Target(), std::move(body)));
  if (call.exchange->status() != 200) {
    auto refusal = QUIREVO_TRY(call.exchange->Read(nullptr));
    return std::unexpected(UpstreamStatusError(refusal));
  }
  return call;
}

// The body of a whole answer, as it came.
Result<std::string> WholeAnswer(const Client& client, std::string body) {
  auto call = QUIREVO_TRY(OpenCall(client, std::move(body), AnswerForm::kWhole));
  auto read = QUIREVO_TRY(call.exchange->Read(nullptr));
  if (read.status != 200) return std::unexpected(UpstreamStatusError(read));
  return std::move(read.body);
}

Result<ChatResponse> Exchange(const Client& client, std::string body) {
  auto answer = QUIREVO_TRY(WholeAnswer(client, std::move(body)));
  RedactAnswer(answer);
  auto decoded = DecodeChatResponse(answer);
  if (!decoded) {
    // An answer that cannot be read is the model server's failure, whatever the parser said.
    Error e = decoded.error();
    e.kind = ErrorKind::kUpstream;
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

Result<std::string> ChatPassThrough(const Client& client, const std::string& body) {
  auto answer = QUIREVO_TRY(WholeAnswer(client, body));
  // The answer is relayed as it came, so it must be one JSON object a client can read. Bytes
  // the upstream got wrong are passed on as U+FFFD, never as a failed answer. It is checked,
  // not decoded: nothing here needs its fields.
  if (auto repaired = RepairJSONText(answer)) answer = std::move(*repaired);
  RedactAnswer(answer);
  if (IsJSONObject(answer)) return answer;
  auto parsed = ParseJSON(answer);
  return Fail(parsed ? "decode response: the answer is not a JSON object"
                     : "decode response: " + parsed.error().message,
              ErrorKind::kUpstream);
}

Result<std::unique_ptr<UpstreamExchange>> OpenStream(const Client& client, std::string body) {
  auto call = QUIREVO_TRY(OpenCall(client, std::move(body), AnswerForm::kStreamed));
  return std::move(call.exchange);
}

}  // namespace quirevo
