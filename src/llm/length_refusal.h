// Recognises an upstream's refusal of a request too long for the model's context window, in the
// forms the model servers people run send it: OpenAI's "context_length_exceeded" code,
// llama-server's "exceed_context_size_error" type, and vLLM's 400 that names the maximum context
// (or model) length. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace quirevo {

// What a refusal for length says; 0 where it does not say.
struct LengthRefusal {
  int64_t window = 0;         // the model's context window in tokens
  int64_t prompt_tokens = 0;  // the tokens the request came to
};

// Reads the error of an upstream refusal ("API error 400: <body>"); nullopt when it is not one
// for length.
std::optional<LengthRefusal> ReadLengthRefusal(const Error& error);

}  // namespace quirevo
