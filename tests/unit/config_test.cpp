/*
 * Checks how settings are read from environment variables and what happens when a value is missing
 * or unusable. Tests set variables through EnvGuard, call LoadConfig or getEnvInt, and compare the
 * outcome with the expected setting or its default. The guard's destructor puts the previous
 * values back, so one must stay alive until the settings have been read. The environment belongs
 * to the whole process, so these tests must not run in parallel threads. The last test ties the
 * defaults of other modules to those of Config.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "handler/uploads.h"
#include "service/file_admission.h"
#include "service/folder_watcher.h"
#include "service/library_retrieval.h"
#include "util/parallel.h"

namespace quirevo {
namespace {

// Sets or clears environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // A null value removes the variable, which lets a table row express "not set" as distinct from
  // empty.
  void Set(const char* name, const char* value) {
    // The old value has to be saved first; after the change it could no longer be read.
    Remember(name);
    if (value == nullptr)
      unsetenv(name);
    else
      setenv(name, value, 1);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      // A variable that was unset before is removed again, not left behind as an empty string.
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  void Remember(const char* name) {
    const char* v = std::getenv(name);
    // The value is copied into a string because a later setenv or unsetenv may invalidate the
    // pointer from getenv.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(GetEnvInt, ParsesSignedDecimalOrFallsBack) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // The whole text must be a decimal number with at most one sign. Surrounding spaces, a
  // hexadecimal prefix or a value beyond 64 bits give the fallback 20, while the largest 64-bit
  // number is still accepted.
  const Case cases[] = {{nullptr, 20},
                        {"", 20},
                        {"abc", 20},
                        {"-3", -3},
                        {" 7", 20},
                        {"+5", 5},
                        {"7 ", 20},
                        {"0x10", 20},
                        {"99999999999999999999", 20},
                        {"9223372036854775807", INT64_MAX},
                        {"+-1", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // A guard inside the loop restores the variable before the next row sets it.
    EnvGuard env;
    env.Set("QUIREVO_TEST_INT", c.value);
    EXPECT_EQ(getEnvInt("QUIREVO_TEST_INT", 20), c.want);
  }
}

TEST(LoadConfig, ConversationDaysTakeFractionsOrFallBack) {
  struct Case {
    const char* value;
    double want;
  };
  // Zero is a valid setting and is kept, unlike a negative number. "1e400" is too large for a
  // double and "nan" is not a usable length of time, so both give 90.
  const Case cases[] = {{nullptr, 90}, {"", 90},   {"30", 30},    {"0.5", 0.5},
                        {"0", 0},      {"-1", 90}, {"abc", 90},   {"1e400", 90},
                        {"nan", 90},   {"2 ", 90}, {"1e-4", 1e-4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EnvGuard env;
    env.Set("CONVERSATION_DAYS", c.value);
    EXPECT_DOUBLE_EQ(LoadConfig().ConversationDays.count(), c.want);
  }
}

TEST(LoadConfig, Defaults) {
  EnvGuard env;
  // These variables are cleared so that settings in the developer's own shell cannot leak into the
  // comparison. The OPENAI names belong here too, since they would replace the default address.
  for (const char* name :
       {"DEEPSEEK_BASE_URL", "MODEL", "PORT", "DATA_DIR", "MARKITDOWN_CMD", "CHUNK_TOKENS",
        "MAX_RETRIEVE", "SMALL_FILE_SIZE", "OPEN_BROWSER", "PRODUCT_URL", "MAX_BODY_BYTES",
        "CONVERT_TIMEOUT", "OPENAI_BASE_URL", "OPENAI_API_KEY", "UPSTREAM_FIRST_BYTE_TIMEOUT",
        "UPSTREAM_IDLE_TIMEOUT"}) {
    env.Set(name, nullptr);
  }
  env.Set("DEEPSEEK_API_KEY", "k");
  Config c = LoadConfig();
  EXPECT_EQ(c.DeepSeekAPIKey, "k");
  EXPECT_EQ(c.DeepSeekBaseURL, "https://api.deepseek.com");
  EXPECT_EQ(c.Model, "deepseek-v4-flash");
  EXPECT_EQ(c.Port, "8880");
  EXPECT_EQ(c.DataDir, "./data");
  EXPECT_EQ(c.MarkitdownCmd, "markitdown");
  EXPECT_EQ(c.ChunkTokens, 2000);
  EXPECT_EQ(c.MaxRetrieve, 20);
  EXPECT_EQ(c.SmallFileSize, 15360);
  EXPECT_TRUE(c.OpenBrowser);
  EXPECT_EQ(c.ProductURL, "");
  // 32 << 20 is 32 MiB, or 33554432 bytes.
  EXPECT_EQ(c.MaxBodyBytes, 32 << 20);
  EXPECT_EQ(c.ConvertTimeout.count(), 600);
  EXPECT_EQ(c.UpstreamFirstByteSeconds.count(), 600);
  EXPECT_EQ(c.UpstreamIdleSeconds.count(), 300);
}

TEST(LoadConfig, OpenAINamesAreFallbacks) {
  struct Case {
    const char* deepseek_key;
    const char* openai_key;
    const char* deepseek_url;
    const char* openai_url;
    std::string want_key;
    std::string want_url;
  };
  // The DEEPSEEK names win when both are set, and the OPENAI names apply only when the others are
  // missing. With neither, the key is empty and the address is the built-in one.
  const Case cases[] = {
      {nullptr, "sk-o", nullptr, "http://127.0.0.1:11434/v1", "sk-o", "http://127.0.0.1:11434/v1"},
      {"sk-d", "sk-o", "https://d.example", "https://o.example", "sk-d", "https://d.example"},
      {nullptr, nullptr, nullptr, nullptr, "", "https://api.deepseek.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_key + " " + c.want_url);
    EnvGuard env;
    env.Set("DEEPSEEK_API_KEY", c.deepseek_key);
    env.Set("OPENAI_API_KEY", c.openai_key);
    env.Set("DEEPSEEK_BASE_URL", c.deepseek_url);
    env.Set("OPENAI_BASE_URL", c.openai_url);
    Config config = LoadConfig();
    EXPECT_EQ(config.DeepSeekAPIKey, c.want_key);
    EXPECT_EQ(config.DeepSeekBaseURL, c.want_url);
  }
}

TEST(IsLoopbackURL, OnlyThisComputer) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:11434/v1", true},
      {"http://localhost:8080/v1", true},
      {"http://[::1]:8000/v1", true},
      {"http://127.1.2.3/v1", true},
      {"http://user@127.0.0.1:1/v1", true},
      {"https://api.deepseek.com", false},
      {"http://127.0.0.1.evil.example/v1", false},
      {"http://localhost.evil.example/v1", false},
      {"http://evil.example/127.0.0.1", false},
      {"127.0.0.1:8080", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsLoopbackURL(c.url), c.loopback);
  }
}

TEST(LoadConfig, ConvertTimeoutIsAlwaysALimit) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // Zero does not mean "no limit" here: zero, negative and unreadable values all give 600 seconds,
  // so a stuck converter is stopped in the end.
  const Case cases[] = {{"30", 30}, {"0", 600}, {"-5", 600}, {"soon", 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EnvGuard env;
    env.Set("CONVERT_TIMEOUT", c.value);
    EXPECT_EQ(LoadConfig().ConvertTimeout.count(), c.want);
  }
}

TEST(LoadConfig, OpenBrowserSwitch) {
  for (const char* off : {"0", "false"}) {
    EnvGuard env;
    env.Set("OPEN_BROWSER", off);
    EXPECT_FALSE(LoadConfig().OpenBrowser) << off;
  }
  // The guards in the loop have already restored the variable, so this one starts from the
  // original environment.
  EnvGuard env;
  env.Set("OPEN_BROWSER", "1");
  EXPECT_TRUE(LoadConfig().OpenBrowser);
}

TEST(LoadConfig, WatchSettings) {
  struct Case {
    const char* watch;
    const char* max_watches;
    const char* quiet;
    bool want_watch;
    int64_t want_max;
    int64_t want_quiet;
  };
  // A watch limit of "0" and a quiet time of "-1" are numbers but make no sense as settings, so
  // they give the defaults just as "many" and an empty text do. Watching is on unless switched off
  // with "0" or "false".
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true, 4096, 2000},
      {"0", "100", "500", false, 100, 500},
      {"false", "0", "-1", false, 4096, 2000},
      {"1", "many", "", true, 4096, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.watch ? c.watch : "(unset)");
    EnvGuard env;
    env.Set("WATCH", c.watch);
    env.Set("MAX_WATCHES", c.max_watches);
    env.Set("WATCH_QUIET_MS", c.quiet);
    Config config = LoadConfig();
    EXPECT_EQ(config.Watch, c.want_watch);
    EXPECT_EQ(config.MaxWatches, c.want_max);
    EXPECT_EQ(config.WatchQuietMs.count(), c.want_quiet);
  }
}

// The modules' own defaults, used by callers that build them without the settings, are the
// settings' defaults.
TEST(Config, ModuleDefaultsAreTheSettingsDefaults) {
  // Built directly and not through LoadConfig, so the environment plays no part in the values
  // compared.
  const Config defaults;
  struct Case {
    const char* name;
    int64_t setting;
    int64_t module;
  };
  // The settings and the module constants have different types, so durations are reduced to their
  // counts and unsigned sizes cast to a common 64-bit type. A changed default must be changed in
  // both places, or the row's name shows up in the failure.
  const Case cases[] = {
      {"MaxFileBytes", defaults.MaxFileBytes, kDefaultMaxFileBytes},
      {"LibraryPromptBudget", defaults.LibraryPromptBudget, kDefaultLibraryPromptBudget},
      {"MaxWatches", defaults.MaxWatches, static_cast<int64_t>(kDefaultMaxWatches)},
      {"WatchQuietMs", defaults.WatchQuietMs.count(), kDefaultWatchQuiet.count()},
      {"UploadMaxBytes", defaults.UploadMaxBytes, kDefaultUploadMaxBytes},
      {"WorkerThreads", defaults.WorkerThreads, static_cast<int64_t>(kDefaultWorkerThreads)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.setting, c.module);
  }
}

}  // namespace
}  // namespace quirevo
