// The context window of the upstream's models: CONTEXT_TOKENS when set, else what the model
// server reports about the model (llama-server's /props, the max_model_len of vLLM and others in
// the model list, Ollama's /api/show). Each model's server is asked once; the answer is kept for
// the process's life, a failed or empty one for a while. One ModelWindows serves the whole
// process and is safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quirevo {

// llama-server's GET /props: default_generation_settings.n_ctx.
std::optional<int64_t> WindowFromProps(std::string_view body);

// An OpenAI-style model list (GET /v1/models): max_model_len of the entry whose id is model.
std::optional<int64_t> WindowFromModelList(std::string_view body, std::string_view model);

// Ollama's POST /api/show: num_ctx of the model's parameters when set. Otherwise Ollama runs the
// model with its server-wide default window, which it does not report and which is smaller than
// the model's own length on ordinary machines; so the model's length (model_info's
// "<architecture>.context_length") counts only up to kOllamaDefaultWindow.
std::optional<int64_t> WindowFromOllamaShow(std::string_view body);
inline constexpr int64_t kOllamaDefaultWindow = 4096;

// The server's root: the base URL without a trailing "/v1" (and slash).
std::string ServerRoot(std::string_view base_url);

class ModelWindows {
 public:
  // With configured_tokens > 0 every model has that window and nothing is asked.
  ModelWindows(std::string base_url, std::string api_key, int64_t configured_tokens);
  ModelWindows(const ModelWindows&) = delete;
  ModelWindows& operator=(const ModelWindows&) = delete;

  // Returns the model's window in tokens, or 0 when it is not known (prompts then have no
  // budget). The first call for a model asks its server, with short time-outs; calls made
  // meanwhile wait for that answer.
  int64_t For(const std::string& model);

  // How long a failed or empty answer is kept before the server is asked again.
  static constexpr std::chrono::minutes kRetryAfter{10};

 private:
  int64_t Discover(const std::string& model) const;

  struct Entry {
    std::shared_future<int64_t> window;
    std::chrono::steady_clock::time_point asked;
  };
  const std::string base_url_;
  const std::string api_key_;
  const int64_t configured_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace quirevo
