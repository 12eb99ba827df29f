// Configuration read once from the environment at start; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quirevo {

struct Config {
  std::string DeepSeekAPIKey;     // DEEPSEEK_API_KEY (else OPENAI_API_KEY); optional on loopback
  std::string DeepSeekBaseURL;    // DEEPSEEK_BASE_URL (else OPENAI_BASE_URL)
  std::string Model;              // MODEL
  std::string IndexModel;         // INDEX_MODEL, else MODEL: indexing and retrieval calls
  std::string Port;               // PORT, kept as text
  std::string DataDir;            // DATA_DIR
  std::string MarkitdownCmd;      // MARKITDOWN_CMD
  bool MarkitdownCmdSet = false;  // MARKITDOWN_CMD was given (not the default)
  int64_t ChunkTokens = 0;        // CHUNK_TOKENS (carried, unused)
  int64_t MaxRetrieve = 0;        // MAX_RETRIEVE
  int64_t SmallFileSize = 0;      // SMALL_FILE_SIZE, bytes
  // Beyond the upstream settings:
  bool OpenBrowser = true;          // OPEN_BROWSER: "0" or "false" turns both launches off
  std::string ProductURL;           // PRODUCT_URL: product page opened at start when not empty
  int64_t MaxBodyBytes = 0;         // MAX_BODY_BYTES: larger request bodies get 413
  int64_t UploadMaxBytes = 0;       // UPLOAD_MAX_BYTES: largest file brought in through the page
  int64_t ConvertTimeout = 0;       // CONVERT_TIMEOUT: seconds one document's conversion may take
  int64_t WorkerThreads = 0;        // WORKER_THREADS: threads of the indexing and model-call pool
  int64_t MaxUpstreamCalls = 0;     // MAX_UPSTREAM_CALLS: whole upstream exchanges in flight
  int64_t MaxFileBytes = 0;         // MAX_FILE_BYTES: files with more text are not indexed
  int64_t LibraryPromptBudget = 0;  // LIBRARY_PROMPT_BUDGET: summaries per @all selection prompt
  int64_t ConnectionWorkers = 0;    // CONNECTION_WORKERS: requests answered at once
  int64_t HeaderTimeout = 0;        // HEADER_TIMEOUT: seconds for a request's header block
  int64_t BodyTimeout = 0;          // BODY_TIMEOUT: seconds for a request's body
  int64_t UpstreamFirstByteSeconds = 0;  // UPSTREAM_FIRST_BYTE_TIMEOUT: wait for an answer
  int64_t UpstreamIdleSeconds = 0;       // UPSTREAM_IDLE_TIMEOUT: silence within an answer
  // CONTEXT_TOKENS: the models' context window in tokens; 0 asks the model server for it.
  int64_t ContextTokens = 0;
  // CONVERSATION_DAYS: a conversation unused this long (fractions allowed) loses its stored
  // files list; 0 keeps them for ever.
  double ConversationDays = 0;
  // CONVERSATION_MAX_BYTES: the largest conversation the chat page may save (413 beyond).
  int64_t ConversationMaxBytes = 0;
  // WATCH: "0" or "false" turns off keeping the folders conversations named indexed between
  // questions (they are then checked when a question names them).
  bool Watch = true;
  // MAX_WATCHES: most folders (subfolders included) watched at once; folders beyond it are
  // checked when a question names them.
  int64_t MaxWatches = 0;
  // WATCH_QUIET_MS: how long a watched folder must be quiet before its changes are indexed.
  int64_t WatchQuietMs = 0;
  bool DebugLog = false;  // LOG_LEVEL: "debug" also writes the per-chunk detail lines
};

inline constexpr const char* kDefaultBaseURL = "https://api.deepseek.com";
inline constexpr const char* kDefaultModel = "deepseek-v4-flash";

// Reads every setting from the environment, applying the defaults. Never fails.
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
