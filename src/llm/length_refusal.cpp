/*
 * Decides from an error's status and message whether the upstream refused a request for its
 * length, and extracts the two token counts. ReadLengthRefusal looks for a known phrase first,
 * then lets ReadCounts read the JSON inside the message, and turns to NumberAfter for a count the
 * JSON did not give. The phrase alone settles the answer, so a refusal may be recognised with both
 * counts still 0.
 */
#include "llm/length_refusal.h"

#include <array>
#include <span>
#include <string>

#include "util/json.h"

namespace quirevo {
namespace {

// The number written right after the first of the markers found in the text, 0 when none is.
int64_t NumberAfter(std::string_view text, std::span<const std::string_view> markers) {
  // Markers are tried in the order given, and only the first place where each occurs is looked at.
  // A marker with no digit right behind it gives way to the next one.
  for (std::string_view marker : markers) {
    size_t at = text.find(marker);
    if (at == std::string_view::npos) continue;
    int64_t value = 0;
    size_t i = at + marker.size();
    bool any = false;
    // The bound on value stops the loop while another digit still fits in int64_t, so an overlong
    // run of digits is cut short instead of overflowing.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < (INT64_MAX / 10 - 9);
         ++i) {
      value = value * 10 + (text[i] - '0');
      any = true;
    }
    if (any) return value;
  }
  return 0;
}

// llama-server's refusal carries both counts as members of its error object.
void ReadCounts(std::string_view body, LengthRefusal& out) {
  // A body that does not parse or lacks the error object leaves out untouched, and the caller then
  // searches the prose.
  auto parsed = ParseFirstJSON(body);
  if (!parsed || !parsed->is_object()) return;
  const Json* error = FindKey(*parsed, "error");
  if (error == nullptr || !error->is_object()) return;
  const Json* n_ctx = FindKey(*error, "n_ctx");
  const Json* n_prompt = FindKey(*error, "n_prompt_tokens");
  if (n_ctx != nullptr && n_ctx->is_number_integer()) out.window = n_ctx->get<int64_t>();
  if (n_prompt != nullptr && n_prompt->is_number_integer())
    out.prompt_tokens = n_prompt->get<int64_t>();
}

}  // namespace

std::optional<LengthRefusal> ReadLengthRefusal(const Error& error) {
  if (error.upstream_status != 400 && error.upstream_status != 413) return std::nullopt;
  std::string_view text = error.message;
  constexpr std::array<std::string_view, 5> kSigns = {
      "context_length_exceeded", "exceed_context_size_error", "maximum context length",
      "maximum model length", "exceeds the available context size"};
  bool length = false;
  for (std::string_view sign : kSigns) length = length || text.find(sign) != std::string_view::npos;
  if (!length) return std::nullopt;
  LengthRefusal out;
  if (size_t body = text.find('{'); body != std::string_view::npos) {
    ReadCounts(text.substr(body), out);
  }
  constexpr std::array<std::string_view, 2> kWindow = {"maximum context length is ",
                                                       "maximum model length of "};
  constexpr std::array<std::string_view, 4> kPrompt = {"resulted in ", "your request has ",
                                                       "you requested ", "prompt (length "};
  // A zero or negative count from the JSON is treated as missing. For "maximum context length is
  // 8192 tokens ... resulted in 9000 tokens" without JSON counts, window becomes 8192 and
  // prompt_tokens 9000.
  if (out.window <= 0) out.window = NumberAfter(text, kWindow);
  if (out.prompt_tokens <= 0) out.prompt_tokens = NumberAfter(text, kPrompt);
  return out;
}

}  // namespace quirevo
