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
#include "model/chat.h"
#include "util/error.h"

namespace quirevo {

// Prepares the outgoing messages of one request from the client's messages and the
// conversation id. An error makes the endpoint send the client's messages, cleaned, instead.
using MessagePreparer = std::function<Result<std::vector<ChatMessage>>(
    const std::vector<Message>& messages, const std::string& conversation_id)>;

// Returns the endpoint's handler. Without a preparer, the cleaned client messages go upstream.
HttpHandler ChatHandler(MessagePreparer prepare, std::shared_ptr<const Client> client);

// Keeps each message's role and removes the file references from its content.
std::vector<ChatMessage> convertMessages(const std::vector<Message>& messages);

}  // namespace quirevo
