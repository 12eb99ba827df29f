#include "config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "service/file_admission.h"
#include "service/folder_watcher.h"
#include "service/library_retrieval.h"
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

Config LoadConfig() {
  Config c;
  // The OpenAI names serve as fallbacks, so a setup made for another OpenAI client works here.
  c.DeepSeekAPIKey = GetEnv("DEEPSEEK_API_KEY", GetEnv("OPENAI_API_KEY", "").c_str());
  c.DeepSeekBaseURL =
      GetEnv("DEEPSEEK_BASE_URL", GetEnv("OPENAI_BASE_URL", kDefaultBaseURL).c_str());
  c.Model = GetEnv("MODEL", kDefaultModel);
  c.IndexModel = GetEnv("INDEX_MODEL", c.Model.c_str());
  c.Port = GetEnv("PORT", "8880");
  c.DataDir = GetEnv("DATA_DIR", "./data");
  c.MarkitdownCmd = GetEnv("MARKITDOWN_CMD", "markitdown");
  c.MarkitdownCmdSet = !GetEnv("MARKITDOWN_CMD", "").empty();
  c.ChunkTokens = getEnvInt("CHUNK_TOKENS", 2000);
  c.MaxRetrieve = getEnvInt("MAX_RETRIEVE", 20);
  c.SmallFileSize = getEnvInt("SMALL_FILE_SIZE", 15360);
  std::string open = GetEnv("OPEN_BROWSER", "1");
  c.OpenBrowser = !(open == "0" || open == "false" || open == "FALSE" || open == "False");
  c.ProductURL = GetEnv("PRODUCT_URL", "");
  c.UpstreamFirstByteSeconds = getEnvInt("UPSTREAM_FIRST_BYTE_TIMEOUT", 600);
  if (c.UpstreamFirstByteSeconds <= 0) c.UpstreamFirstByteSeconds = 600;
  c.UpstreamIdleSeconds = getEnvInt("UPSTREAM_IDLE_TIMEOUT", 300);
  if (c.UpstreamIdleSeconds <= 0) c.UpstreamIdleSeconds = 300;
  c.MaxBodyBytes = getEnvInt("MAX_BODY_BYTES", 32LL << 20);
  if (c.MaxBodyBytes <= 0) c.MaxBodyBytes = 32LL << 20;
  c.UploadMaxBytes = getEnvInt("UPLOAD_MAX_BYTES", 25LL << 20);
  if (c.UploadMaxBytes <= 0) c.UploadMaxBytes = 25LL << 20;
  // A converter must never hold a worker and a file's lock for ever, so there is no "no limit".
  c.ConvertTimeout = getEnvInt("CONVERT_TIMEOUT", 600);
  if (c.ConvertTimeout <= 0) c.ConvertTimeout = 600;
  c.WorkerThreads = std::clamp<int64_t>(getEnvInt("WORKER_THREADS", 20), 1, 1024);
  c.MaxUpstreamCalls = std::clamp<int64_t>(getEnvInt("MAX_UPSTREAM_CALLS", 20), 1, 1024);
  c.MaxFileBytes = getEnvInt("MAX_FILE_BYTES", kDefaultMaxFileBytes);
  if (c.MaxFileBytes <= 0) c.MaxFileBytes = kDefaultMaxFileBytes;
  c.LibraryPromptBudget = getEnvInt("LIBRARY_PROMPT_BUDGET", kDefaultLibraryPromptBudget);
  if (c.LibraryPromptBudget <= 0) c.LibraryPromptBudget = kDefaultLibraryPromptBudget;
  c.ConnectionWorkers = getEnvInt("CONNECTION_WORKERS", 256);
  if (c.ConnectionWorkers <= 0) c.ConnectionWorkers = 256;
  c.HeaderTimeout = getEnvInt("HEADER_TIMEOUT", 10);
  if (c.HeaderTimeout <= 0) c.HeaderTimeout = 10;
  c.BodyTimeout = getEnvInt("BODY_TIMEOUT", 60);
  if (c.BodyTimeout <= 0) c.BodyTimeout = 60;
  c.ConversationDays = GetEnvDays("CONVERSATION_DAYS", 90);
  c.ConversationMaxBytes = getEnvInt("CONVERSATION_MAX_BYTES", 16LL << 20);
  if (c.ConversationMaxBytes <= 0) c.ConversationMaxBytes = 16LL << 20;
  std::string watch = ToLower(GetEnv("WATCH", "1"));
  c.Watch = !(watch == "0" || watch == "false" || watch == "off");
  // The default stays well within the system's own limit (8192 watches per user on older
  // kernels), which other programs of the user share.
  c.MaxWatches = getEnvInt("MAX_WATCHES", static_cast<int64_t>(kDefaultMaxWatches));
  if (c.MaxWatches <= 0) c.MaxWatches = static_cast<int64_t>(kDefaultMaxWatches);
  c.WatchQuietMs = getEnvInt("WATCH_QUIET_MS", kDefaultWatchQuiet.count());
  if (c.WatchQuietMs <= 0) c.WatchQuietMs = kDefaultWatchQuiet.count();
  c.DebugLog = ToLower(GetEnv("LOG_LEVEL", "info")) == "debug";
  c.ContextTokens = std::max<int64_t>(getEnvInt("CONTEXT_TOKENS", 0), 0);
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
