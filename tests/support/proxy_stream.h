// A test's way to ask for one streamed answer in a call: OpenStream, then RelayStream, with the
// delta contents of the events the writer was given gathered for the test to compare. Used by
// one thread at a time.
#pragma once

#include <string>

#include "llm/client.h"
#include "llm/sse.h"
#include "util/error.h"

namespace quirevo {

// Sends the body upstream and relays the answer's events to the writer as the chat endpoint
// does. Returns the first choice's delta contents of every event written, joined (empty text
// when gather_answer is false); fails as OpenStream or RelayStream does.
Result<std::string> ProxyStream(const Client& client, const std::string& body, StreamWriter& writer,
                                bool gather_answer = true);

}  // namespace quirevo
