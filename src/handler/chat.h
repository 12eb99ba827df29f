// The chat-completions endpoint (/v1/chat/completions and /chat/completions): decodes the
// client's conversation, lets the pipeline prepare the outgoing messages and answers from the
// upstream model as a server-sent-event stream or as one JSON object. Shared read-only by all
// request threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "handler/http_reply.h"
#include "llm/client.h"
#include "llm/model_window.h"
#include "model/chat.h"
#include "service/chat_service.h"
#include "util/error.h"

namespace quirevo {

class KeptAnswers;

// Prepares the outgoing messages of one request from the client's messages and the
// conversation header, to fit the budget, telling observe of its progress; stop is requested
// when the client has gone away. An error makes the endpoint send the client's messages, cleaned
// and fitted, instead.
using MessagePreparer = std::function<Result<PreparedRequest>(
    const std::vector<Message>& messages, const std::string& conversation_header,
    std::stop_token stop, const AnswerBudget& budget, const ProgressObserver& observe)>;

// The response header that lists the chunks an answer was given.
inline constexpr const char* kSourcesHeader = "X-Quirevo-Sources";

// base64url (no padding) of a JSON list of {path, id, start_byte, end_byte}.
std::string EncodeSources(const std::vector<Chunk>& sources,
                          const std::vector<std::optional<Citation>>& citations = {});

// The response header that lists the references the answer could not use.
inline constexpr const char* kNoticesHeader = "X-Quirevo-Notices";

// Longest X-Quirevo-Notices header line, name included: well within what clients accept.
inline constexpr size_t kMaxNoticesHeaderBytes = 8192;

// base64url (no padding) of a JSON list of {path, reason}, in request order. Past 50 notices,
// or past what fits in kMaxNoticesHeaderBytes, the rest are counted in one last entry with an
// empty path ("N more references could not be used"); the full list is in the conversation's
// progress record.
std::string EncodeNotices(const std::vector<Notice>& notices);

// The request header by which the chat page asks for its streamed answer to be kept; its value
// names the answer (letters, digits, "-" and "_", at most 64). With X-Conversation-Id, such an
// answer is finished even when its client goes away, and kept with the conversation (see
// KeptAnswers); only an explicit stop ends it early.
inline constexpr const char* kKeepAnswerHeader = "X-Quirevo-Keep-Answer";

// Returns the endpoint's handler. Without a preparer, the cleaned client messages go upstream.
// With a watcher, everything the request still runs (preparation, the upstream exchange) is
// stopped when its client goes away. With writes, a streamed answer's head leaves with its
// first events when they came with the upstream's head, and its end marker with its last chunk.
// With windows, the answer prompt is fitted to the answering model's context window. An
// upstream refusal for length is answered with a 400 that says the window, the request's size
// and what to change. With kept, a streamed request that carries kKeepAnswerHeader and a valid
// conversation id is answered by a kept answer: its head leaves at once, and a refusal comes as
// an error event.
HttpHandler ChatHandler(MessagePreparer prepare, std::shared_ptr<const Client> client,
                        ClientWatcher watcher = {}, ResponseWrites writes = {},
                        std::shared_ptr<ModelWindows> windows = nullptr,
                        std::shared_ptr<KeptAnswers> kept = nullptr);

// The sources of an answer as a JSON list of {path, id, start_byte, end_byte} and citations.
Json SourcesJson(const std::vector<Chunk>& sources,
                 const std::vector<std::optional<Citation>>& citations = {});

// The message of the 400 that stands for an upstream refusal for length: the window and the
// request's size (the refusal's own figures where it gives them, else the budget's and the
// estimate's) and what to change.
std::string LengthRefusalMessage(int64_t window, int64_t request_tokens);

// The model a request is answered by: the configured one when the client names none, the
// listed one or the built-in default; else the client's own choice.
std::string UpstreamModel(const std::string& requested, const std::string& configured);

// Keeps each message's role and removes the file references from its content.
std::vector<ChatMessage> convertMessages(const std::vector<Message>& messages);

}  // namespace quirevo
