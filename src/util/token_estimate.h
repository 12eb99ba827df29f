// A token count for text of any script, estimated without the model's tokenizer: used to keep
// prompts inside a model's context window. The estimate errs on the high side, so a prompt that
// fits by it fits the model. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quirevo {

// Estimates the tokens of a text:
// - ASCII letters and white space: one token per started three bytes. Tokenizers of the models
//   people run (GPT, Llama, Qwen, DeepSeek, Mistral, Gemma) average four or more bytes per token
//   on English prose and about three on source code;
// - ASCII digits, punctuation and control bytes: one token each, as Llama-style tokenizers split
//   numbers into single digits and punctuation rarely merges with its neighbours;
// - any other character: one token each, two for a four-byte one (emoji, rare ideographs) that
//   byte-level tokenizers split; CJK text averages 0.6 to 1 token per character, Cyrillic,
//   Greek, Arabic and Hebrew two or more characters per token;
// - each byte that is not UTF-8: one token.
int64_t EstimateTokens(std::string_view text);

// The length in bytes of the longest start of text whose estimate is at most max_tokens; it
// never ends inside a UTF-8 character.
size_t PrefixWithinTokens(std::string_view text, int64_t max_tokens);

}  // namespace quirevo
