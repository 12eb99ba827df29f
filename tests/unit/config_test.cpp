#include <cstdlib>

#include <gtest/gtest.h>

#include "config.h"

namespace quirevo {
namespace {

// Sets or clears environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    Remember(name);
    if (value == nullptr) unsetenv(name); else setenv(name, value, 1);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
    }
  }

 private:
  void Remember(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(GetEnvInt, ParsesSignedDecimalOrFallsBack) {
  struct Case {
    const char* value;
    int64_t want;
  };
  const Case cases[] = {{nullptr, 20}, {"", 20},     {"abc", 20},   {"-3", -3},
                        {" 7", 20},    {"+5", 5},    {"7 ", 20},    {"0x10", 20},
                        {"99999999999999999999", 20}, {"9223372036854775807", INT64_MAX},
                        {"+-1", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EnvGuard env;
    env.Set("QUIREVO_TEST_INT", c.value);
    EXPECT_EQ(getEnvInt("QUIREVO_TEST_INT", 20), c.want);
  }
}

TEST(LoadConfig, Defaults) {
  EnvGuard env;
  for (const char* name : {"DEEPSEEK_BASE_URL", "MODEL", "PORT", "DATA_DIR", "MARKITDOWN_CMD",
                           "CHUNK_TOKENS", "MAX_RETRIEVE", "SMALL_FILE_SIZE", "OPEN_BROWSER",
                           "PRODUCT_URL", "MAX_BODY_BYTES", "CONVERT_TIMEOUT"}) {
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
  EXPECT_EQ(c.MaxBodyBytes, 32 << 20);
  EXPECT_EQ(c.ConvertTimeout, 600);
}

TEST(LoadConfig, ConvertTimeoutIsAlwaysALimit) {
  struct Case {
    const char* value;
    int64_t want;
  };
  const Case cases[] = {{"30", 30}, {"0", 600}, {"-5", 600}, {"soon", 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EnvGuard env;
    env.Set("CONVERT_TIMEOUT", c.value);
    EXPECT_EQ(LoadConfig().ConvertTimeout, c.want);
  }
}

TEST(LoadConfig, OpenBrowserSwitch) {
  for (const char* off : {"0", "false"}) {
    EnvGuard env;
    env.Set("OPEN_BROWSER", off);
    EXPECT_FALSE(LoadConfig().OpenBrowser) << off;
  }
  EnvGuard env;
  env.Set("OPEN_BROWSER", "1");
  EXPECT_TRUE(LoadConfig().OpenBrowser);
}

}  // namespace
}  // namespace quirevo
