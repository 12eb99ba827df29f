/*
 * Checks that a model's context window is read from the differing JSON replies of several kinds of
 * server, that a base URL loses its API version, and that a configured window wins. The readers
 * take the reply body as text, so the table needs no server. A reply that is no JSON or holds no
 * usable length gives an empty optional.
 */
#include "llm/model_window.h"

#include <gtest/gtest.h>

#include <string>

namespace quirevo {
namespace {

TEST(ModelWindow, ReadsEachKindOfServer) {
  struct Case {
    std::string name;
    std::optional<int64_t> got;
    std::optional<int64_t> want;
  };
  // Two entries with different lengths: taking the first one instead of matching the id would give
  // 8192 for qwen.
  const std::string vllm = R"({"object":"list","data":[{"id":"other","max_model_len":8192},)"
                           R"({"id":"qwen","max_model_len":32768}]})";
  // For Ollama a num_ctx parameter beats the model's own length, 8192 against 131072. Without it
  // the model's length counts only when it is shorter than the default window: 32768 yields
  // kOllamaDefaultWindow, 2048 stays 2048. A negative window counts as none.
  const Case cases[] = {
      {"llama-server props",
       WindowFromProps(
           R"({"default_generation_settings":{"n_ctx":4096,"params":{}},"total_slots":1})"),
       4096},
      {"props without n_ctx", WindowFromProps(R"({"default_generation_settings":{}})"), {}},
      {"props not JSON", WindowFromProps("<html>404</html>"), {}},
      {"vllm list, the model's entry", WindowFromModelList(vllm, "qwen"), 32768},
      {"vllm list, model not listed", WindowFromModelList(vllm, "llama"), {}},
      {"openai list without lengths",
       WindowFromModelList(R"({"data":[{"id":"qwen","object":"model"}]})", "qwen"),
       {}},
      {"ollama num_ctx set",
       WindowFromOllamaShow(
           R"({"parameters":"num_ctx                        8192\nstop \"<|eot|>\"",)"
           R"("model_info":{"llama.context_length":131072}})"),
       8192},
      {"ollama default window, long model",
       WindowFromOllamaShow(R"({"model_info":{"general.architecture":"qwen2",)"
                            R"("qwen2.context_length":32768}})"),
       kOllamaDefaultWindow},
      {"ollama default window, short model",
       WindowFromOllamaShow(R"({"model_info":{"phi.context_length":2048}})"), 2048},
      {"ollama without lengths", WindowFromOllamaShow(R"({"model_info":{}})"), {}},
      {"negative window", WindowFromProps(R"({"default_generation_settings":{"n_ctx":-1}})"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Only a version at the end goes, with or without its slash; a proxy path before it stays, and a
// URL without one comes back unchanged.
TEST(ModelWindow, ServerRootDropsTheApiVersion) {
  EXPECT_EQ(ServerRoot("http://127.0.0.1:8080/v1"), "http://127.0.0.1:8080");
  EXPECT_EQ(ServerRoot("http://127.0.0.1:8080/v1/"), "http://127.0.0.1:8080");
  EXPECT_EQ(ServerRoot("https://api.deepseek.com"), "https://api.deepseek.com");
  EXPECT_EQ(ServerRoot("http://host/proxy/v1"), "http://host/proxy");
}

TEST(ModelWindow, ConfiguredWindowIsNeverAsked) {
  // Nothing listens on port 1: a question would fail, but none is asked.
  ModelWindows windows("http://127.0.0.1:1/v1", "", 6000);
  EXPECT_EQ(windows.For("any"), 6000);
}

}  // namespace
}  // namespace quirevo
