#include "config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/text.h"

namespace quirevo {
namespace {

// Settings are read at start, before any other thread runs and nothing changes the environment.
std::string GetEnv(const char* name, const char* default_value) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (v == nullptr || *v == '\0') return default_value;
  return v;
}

}  // namespace

int64_t getEnvInt(const char* name, int64_t default_value) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read at start, see GetEnv
  if (v == nullptr || *v == '\0') return default_value;
  std::string_view text(v);
  // A leading "+" is allowed; from_chars takes only "-".
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return default_value;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return default_value;
  return value;
}

double GetEnvDays(const char* name, double default_value) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read at start, see GetEnv
  if (v == nullptr || *v == '\0') return default_value;
  std::string_view text(v);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0) {
    return default_value;
  }
  return value;
}

namespace {

// A count or size that must be positive: an unset, unparsable or non-positive value keeps the
// default.
void ReadPositive(const char* name, int64_t& setting) {
  int64_t value = getEnvInt(name, setting);
  if (value > 0) setting = value;
}

// A positive whole number of the duration's unit, at most max; the same rules as ReadPositive.
template <typename Duration>
void ReadDuration(const char* name, Duration& setting, Duration max = Duration::max()) {
  int64_t value = getEnvInt(name, setting.count());
  if (value > 0) setting = std::min(Duration(value), max);
}

// The upstream, its models and the converter.
void ReadUpstream(Config& c) {
  // The OpenAI names serve as fallbacks, so a setup made for another OpenAI client works here.
  c.DeepSeekAPIKey = GetEnv("DEEPSEEK_API_KEY", GetEnv("OPENAI_API_KEY", "").c_str());
  c.DeepSeekBaseURL =
      GetEnv("DEEPSEEK_BASE_URL", GetEnv("OPENAI_BASE_URL", kDefaultBaseURL).c_str());
  c.Model = GetEnv("MODEL", kDefaultModel);
  c.IndexModel = GetEnv("INDEX_MODEL", c.Model.c_str());
  c.MarkitdownCmd = GetEnv("MARKITDOWN_CMD", "markitdown");
  c.MarkitdownCmdSet = !GetEnv("MARKITDOWN_CMD", "").empty();
  ReadDuration("UPSTREAM_FIRST_BYTE_TIMEOUT", c.UpstreamFirstByteSeconds);
  ReadDuration("UPSTREAM_IDLE_TIMEOUT", c.UpstreamIdleSeconds);
  c.WorkerThreads = std::clamp<int64_t>(getEnvInt("WORKER_THREADS", c.WorkerThreads), 1, 1024);
  c.MaxUpstreamCalls =
      std::clamp<int64_t>(getEnvInt("MAX_UPSTREAM_CALLS", c.MaxUpstreamCalls), 1, 1024);
  c.ContextTokens = std::max<int64_t>(getEnvInt("CONTEXT_TOKENS", c.ContextTokens), 0);
}

// Indexing, retrieval and what the chat page may store.
void ReadLibrary(Config& c) {
  c.DataDir = GetEnv("DATA_DIR", "./data");
  c.ChunkTokens = getEnvInt("CHUNK_TOKENS", c.ChunkTokens);
  c.MaxRetrieve = getEnvInt("MAX_RETRIEVE", c.MaxRetrieve);
  c.SmallFileSize = getEnvInt("SMALL_FILE_SIZE", c.SmallFileSize);
  ReadPositive("UPLOAD_MAX_BYTES", c.UploadMaxBytes);
  ReadDuration("CONVERT_TIMEOUT", c.ConvertTimeout);
  ReadPositive("MAX_FILE_BYTES", c.MaxFileBytes);
  ReadPositive("LIBRARY_PROMPT_BUDGET", c.LibraryPromptBudget);
  c.ConversationDays = Days(GetEnvDays("CONVERSATION_DAYS", c.ConversationDays.count()));
  ReadPositive("CONVERSATION_MAX_BYTES", c.ConversationMaxBytes);
  std::string watch = ToLower(GetEnv("WATCH", "1"));
  c.Watch = !(watch == "0" || watch == "false" || watch == "off");
  ReadPositive("MAX_WATCHES", c.MaxWatches);
  ReadDuration("WATCH_QUIET_MS", c.WatchQuietMs);
}

// The HTTP server's port and limits, and what the process shows at start.
void ReadServing(Config& c) {
  c.Port = GetEnv("PORT", "8880");
  std::string open = GetEnv("OPEN_BROWSER", "1");
  c.OpenBrowser = !(open == "0" || open == "false" || open == "FALSE" || open == "False");
  c.ProductURL = GetEnv("PRODUCT_URL", "");
  ReadPositive("MAX_BODY_BYTES", c.MaxBodyBytes);
  ReadPositive("CONNECTION_WORKERS", c.ConnectionWorkers);
  constexpr std::chrono::seconds kDay{86400};
  ReadDuration("HEADER_TIMEOUT", c.HeaderTimeout, kDay);
  ReadDuration("BODY_TIMEOUT", c.BodyTimeout, kDay);
  c.DebugLog = ToLower(GetEnv("LOG_LEVEL", "info")) == "debug";
}

}  // namespace

Config LoadConfig() {
  Config c;
  ReadUpstream(c);
  ReadLibrary(c);
  ReadServing(c);
  return c;
}

bool IsLoopbackURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    host = rest.substr(1, rest.find(']') == std::string_view::npos ? 0 : rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host == "localhost" || host == "::1") return true;
  // The whole 127.0.0.0/8 block is loopback.
  return host.starts_with("127.") &&
         host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace quirevo
