// The server's settings: one typed record read once from the environment at start, read-only
// afterwards. Every default is written once: as the record's initial value, or, where a module's
// own structure starts from it too (the pipeline's ChatSettings, the upstream's UpstreamLimits,
// the connection layer's StreamTimeouts), as a named constant that both take. The server's
// limit structures are built from the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "llm/transport.h"
#include "service/pipeline_types.h"

namespace quirevo {

// Defaults of the connection layer's waits (BODY_TIMEOUT and the fixed write limits), which its
// StreamTimeouts take as well.
inline constexpr std::chrono::seconds kDefaultBodyTimeout{60};
inline constexpr std::chrono::seconds kDefaultWriteTimeout{60};
inline constexpr std::chrono::seconds kDefaultStreamWriteTimeout{3600};

// A number of days, fractions allowed.
using Days = std::chrono::duration<double, std::ratio<86400>>;

struct Config {
  std::string DeepSeekAPIKey;     // DEEPSEEK_API_KEY (else OPENAI_API_KEY); optional on loopback
  std::string DeepSeekBaseURL;    // DEEPSEEK_BASE_URL (else OPENAI_BASE_URL)
  std::string Model;              // MODEL
  std::string IndexModel;         // INDEX_MODEL, else MODEL: indexing and retrieval calls
  std::string Port;               // PORT, kept as text
  std::string DataDir;            // DATA_DIR
  std::string MarkitdownCmd;      // MARKITDOWN_CMD
  bool MarkitdownCmdSet = false;  // MARKITDOWN_CMD was given (not the default)
  int64_t ChunkTokens = 2000;     // CHUNK_TOKENS (carried, unused)
  int64_t MaxRetrieve = kDefaultMaxRetrieve;      // MAX_RETRIEVE
  int64_t SmallFileSize = kDefaultSmallFileSize;  // SMALL_FILE_SIZE, bytes
  // Beyond the upstream settings:
  bool OpenBrowser = true;  // OPEN_BROWSER: "0" or "false" turns both launches off
  std::string ProductURL;   // PRODUCT_URL: product page opened at start when not empty
  int64_t MaxBodyBytes = int64_t{32} << 20;    // MAX_BODY_BYTES: larger request bodies get 413
  int64_t UploadMaxBytes = int64_t{25} << 20;  // UPLOAD_MAX_BYTES: largest file from the page
  // CONVERT_TIMEOUT: one document's conversion. A converter must never hold a worker and a
  // file's lock for ever, so there is no "no limit".
  std::chrono::seconds ConvertTimeout{kDefaultConvertTimeout};
  int64_t WorkerThreads = 20;     // WORKER_THREADS (1..1024): the indexing and model-call pool
  int64_t MaxUpstreamCalls = 20;  // MAX_UPSTREAM_CALLS (1..1024): upstream exchanges in flight
  int64_t MaxFileBytes = int64_t{256} << 20;  // MAX_FILE_BYTES: files with more text not indexed
  // LIBRARY_PROMPT_BUDGET: summary bytes per @all prompt.
  int64_t LibraryPromptBudget = kDefaultLibraryPromptBudget;
  int64_t ConnectionWorkers = 256;  // CONNECTION_WORKERS: requests answered at once
  // HEADER_TIMEOUT and BODY_TIMEOUT (seconds, at most a day): a request's header block and body.
  std::chrono::seconds HeaderTimeout{10};
  std::chrono::seconds BodyTimeout{kDefaultBodyTimeout};
  // Fixed limits of the connection layer: a stalled write of an ordinary and of a streamed
  // answer, an idle connection between requests, and the requests one connection may carry.
  std::chrono::seconds WriteTimeout{kDefaultWriteTimeout};
  std::chrono::seconds StreamWriteTimeout{kDefaultStreamWriteTimeout};
  std::chrono::seconds KeepAliveTimeout{120};
  int64_t MaxRequestsPerConnection = 1000;
  // UPSTREAM_FIRST_BYTE_TIMEOUT: an answer's first byte; UPSTREAM_IDLE_TIMEOUT: silence in one.
  std::chrono::seconds UpstreamFirstByteSeconds{kDefaultUpstreamFirstByte};
  std::chrono::seconds UpstreamIdleSeconds{kDefaultUpstreamIdle};
  // CONTEXT_TOKENS: the models' context window in tokens; 0 asks the model server for it.
  int64_t ContextTokens = 0;
  // CONVERSATION_DAYS: a conversation unused this long (fractions allowed) loses its stored
  // files list; 0 keeps them for ever.
  Days ConversationDays{90};
  // CONVERSATION_MAX_BYTES: the largest conversation the chat page may save (413 beyond).
  int64_t ConversationMaxBytes = int64_t{16} << 20;
  // WATCH: "0" or "false" turns off keeping the folders conversations named indexed between
  // questions (they are then checked when a question names them).
  bool Watch = true;
  // MAX_WATCHES: most folders (subfolders included) watched at once; folders beyond it are
  // checked when a question names them. The default stays well within the system's own limit
  // (8192 watches per user on older kernels), which other programs of the user share.
  int64_t MaxWatches = 4096;
  // WATCH_QUIET_MS: how long a watched folder must be quiet before its changes are indexed.
  std::chrono::milliseconds WatchQuietMs{2000};
  bool DebugLog = false;  // LOG_LEVEL: "debug" also writes the per-chunk detail lines
};

inline constexpr const char* kDefaultBaseURL = "https://api.deepseek.com";
inline constexpr const char* kDefaultModel = "deepseek-v4-flash";

// Reads every setting from the environment; a setting unset, unparsable or out of its range
// keeps the record's default. Never fails.
Config LoadConfig();

// True when the URL's host is a loopback address (localhost, 127.x.x.x, [::1]): a model server
// on this computer, which may need no key.
bool IsLoopbackURL(std::string_view url);

// Reads an integer variable; an unset, empty or unparsable value gives the default.
int64_t getEnvInt(const char* name, int64_t default_value);

// Reads a number variable (fractions allowed); an unset, empty, unparsable or negative value
// gives the default.
double GetEnvDays(const char* name, double default_value);

}  // namespace quirevo
