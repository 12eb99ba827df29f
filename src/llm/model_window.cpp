/*
 * Finds a model's context window by putting up to three questions to its server, and remembers the
 * answer per model. For places a shared future in entries_ under mu_, then runs Discover without
 * the lock, so callers for the same model wait on the future while other models go ahead. Discover
 * stops at the first source whose reader finds a positive number; the readers turn malformed or
 * incomplete bodies into nullopt, which moves it on to the next source. The value 0 means unknown
 * throughout, and only such an entry is asked for again.
 */
#include "llm/model_window.h"

#include <functional>
#include <memory>

#include "llm/info_request.h"
#include "util/error.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace quirevo {
namespace {

// A server that has not answered these questions by then will not help the request waiting.
// /api/show carries the model's template and licence; nothing these questions need is larger.
constexpr InfoRequestLimits kLimits{std::chrono::seconds(3), std::chrono::seconds(5),
                                    size_t{8} << 20};

// Refusing zero and negative numbers keeps 0 free to mean unknown in For. A number written with a
// fraction, such as 4096.0, is refused too.
std::optional<int64_t> PositiveInt(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  auto n = value->get<int64_t>();
  if (n <= 0) return std::nullopt;
  return n;
}

std::optional<Json> ObjectOf(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The value of "num_ctx" in Ollama's parameters text: one "name value" pair per line.
std::optional<int64_t> NumCtx(const Json* parameters) {
  if (parameters == nullptr || !parameters->is_string()) return std::nullopt;
  for (std::string_view line : Split(parameters->get_ref<const std::string&>(), '\n')) {
    std::vector<std::string> fields = Fields(line);
    if (fields.size() != 2 || fields[0] != "num_ctx") continue;
    // The value is text here, and parsing it as JSON turns "8192" into the number 8192. The first
    // num_ctx line that parses decides, even if its number is then refused.
    auto value = ParseJSON(fields[1]);
    if (value) return PositiveInt(&*value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> WindowFromProps(std::string_view body) {
  auto root = ObjectOf(body);
  if (!root) return std::nullopt;
  const Json* settings = FindKey(*root, "default_generation_settings");
  if (settings == nullptr || !settings->is_object()) return std::nullopt;
  return PositiveInt(FindKey(*settings, "n_ctx"));
}

std::optional<int64_t> WindowFromModelList(std::string_view body, std::string_view model) {
  auto root = ObjectOf(body);
  if (!root) return std::nullopt;
  const Json* data = FindKey(*root, "data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  for (const Json& entry : *data) {
    if (!entry.is_object()) continue;
    const Json* id = FindKey(entry, "id");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != model) continue;
    // The first entry with this id ends the search, whether or not it carries a usable length.
    return PositiveInt(FindKey(entry, "max_model_len"));
  }
  return std::nullopt;
}

std::optional<int64_t> WindowFromOllamaShow(std::string_view body) {
  auto root = ObjectOf(body);
  if (!root) return std::nullopt;
  // A num_ctx set for the model is returned as it is; the cap of kOllamaDefaultWindow applies only
  // to the length read below.
  if (auto set = NumCtx(FindKey(*root, "parameters"))) return set;
  const Json* info = FindKey(*root, "model_info");
  if (info == nullptr || !info->is_object()) return std::nullopt;
  for (const auto& [key, value] : info->items()) {
    if (!key.ends_with(".context_length")) continue;
    // A length of 131072 gives 4096, while one of 2048 stays 2048. An unusable value lets the loop
    // try the next matching key.
    if (auto length = PositiveInt(&value)) return std::min(*length, kOllamaDefaultWindow);
  }
  return std::nullopt;
}

std::string ServerRoot(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  // Slashes are stripped on both sides of this step: "host/v1/" first loses its slash so that
  // "/v1" is seen at the end, and "host//v1" would otherwise keep a slash before the paths
  // appended to it.
  if (base_url.ends_with("/v1")) base_url.remove_suffix(3);
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url);
}

ModelWindows::ModelWindows(std::string base_url, std::string api_key, int64_t configured_tokens)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      configured_(configured_tokens) {}

int64_t ModelWindows::For(const std::string& model) {
  if (configured_ > 0) return configured_;
  std::shared_future<int64_t> window;
  // Set only for the caller that puts the entry in place; that caller must do the asking and
  // fulfil the promise.
  std::optional<std::promise<int64_t>> mine;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    auto it = entries_.find(model);
    // The order of these tests matters. Waiting zero seconds only checks whether the answer is
    // there, and get() is reached only when it is; otherwise it would block with mu_ held. An ask
    // still under way is therefore never stale, and no second one starts beside it.
    bool stale = it != entries_.end() &&
                 it->second.window.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                 it->second.window.get() == 0 && now - it->second.asked >= kRetryAfter;
    if (it == entries_.end() || stale) {
      mine.emplace();
      // Replacing a stale entry does not disturb callers that already copied the old future. The
      // retry period counts from this moment, before the server is asked.
      entries_[model] = Entry{mine->get_future().share(), now};
      it = entries_.find(model);
    }
    // Copied under the lock, because another thread may replace the entry once mu_ is released.
    window = it->second.window;
  }
  // Runs without mu_, since three questions of up to 5 seconds each can take about 15 seconds.
  if (mine) {
    int64_t found = 0;
    try {
      found = Discover(model);
    } catch (const std::exception& e) {
      // An exception becomes an unknown window. Leaving without set_value would break the promise,
      // and get() would then throw for the callers waiting on this entry.
      Logf("[Window] {}: {}", LogText(model), e.what());
    }
    mine->set_value(found);
  }
  return window.get();
}

int64_t ModelWindows::Discover(const std::string& model) const {
  std::string root = ServerRoot(base_url_);
  // The model list is asked for below the base URL with its "/v1" kept, while the other two
  // questions go to the root.
  std::string base = base_url_;
  while (base.ends_with('/')) base.pop_back();
  std::string show = WriteJSON(Json{{"model", model}});
  struct Source {
    std::string url;
    const std::string* post;
    std::function<std::optional<int64_t>(std::string_view)> read;
  };
  // The entries hold a pointer to show and a reference to model, so they must not outlive this
  // call. Order is priority: a later source is asked only when the earlier ones gave no window.
  const Source sources[] = {
      {root + "/props", nullptr, [](std::string_view b) { return WindowFromProps(b); }},
      {base + "/models", nullptr,
       [&model](std::string_view b) { return WindowFromModelList(b, model); }},
      {root + "/api/show", &show, [](std::string_view b) { return WindowFromOllamaShow(b); }},
  };
  for (const Source& source : sources) {
    auto body = AskModelServer(source.url, api_key_, source.post, kLimits);
    // A refused connection, a time-out or a status other than 200 only means that this server does
    // not answer this question, so the next one is tried.
    if (!body) continue;
    if (auto window = source.read(*body)) {
      Logf("[Window] {}: context window {} tokens, from {}", LogText(model), *window,
           LogText(source.url));
      return *window;
    }
  }
  Logf(
      "[Window] {}: the model server reports no context window; prompts are sent without a "
      "budget (CONTEXT_TOKENS sets one)",
      LogText(model));
  // For stores this 0, and the first call for the model once kRetryAfter has passed asks again.
  return 0;
}

}  // namespace quirevo
