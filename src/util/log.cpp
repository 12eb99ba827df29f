#include "util/log.h"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dup_filter_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quirevo {
namespace {

class ObserverSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  int Add(LogObserver observer) {
    std::lock_guard lock(mutex_);
    observers_.emplace(++last_, std::move(observer));
    return last_;
  }
  void Remove(int handle) {
    std::lock_guard lock(mutex_);
    observers_.erase(handle);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    for (auto& [id, observer] : observers_) observer(text);
  }
  void flush_() override {}

 private:
  std::map<int, LogObserver> observers_;
  int last_ = 0;
};

struct Logger {
  std::shared_ptr<ObserverSink> observers = std::make_shared<ObserverSink>();
  std::shared_ptr<spdlog::logger> logger;

  Logger() {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // A flood of one request repeated (or one line a loop repeats) writes the line once and
    // then how many copies were skipped, so the log does not grow with the flood.
    auto deduplicated =
        std::make_shared<spdlog::sinks::dup_filter_sink_mt>(std::chrono::seconds(10));
    deduplicated->add_sink(console);
    deduplicated->set_pattern("%Y/%m/%d %H:%M:%S %v");
    logger = std::make_shared<spdlog::logger>("quirevo",
                                              spdlog::sinks_init_list{deduplicated, observers});
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
  }
};

Logger& TheLogger() {
  static Logger logger;
  return logger;
}

// Length of the UTF-8 sequence that starts with byte b (1 for a stray byte).
size_t SequenceLength(unsigned char b) {
  if (b >= 0xF0 && b <= 0xF4) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC2) return 2;
  return 1;
}

}  // namespace

std::string LogText(std::string_view text, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    size_t n = std::min(SequenceLength(b), text.size() - i);
    if (i + n > max_bytes) break;
    if (b < 0x20 || b == 0x7F) {
      switch (b) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += fmt::format("\\x{:02x}", b);
      }
    } else if (b == 0xC2 && n == 2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // C1 controls (CSI among them) steer terminals as ESC does.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  if (i < text.size()) out += "…";
  return out;
}

void LogLine(std::string_view message) {
  TheLogger().logger->log(spdlog::level::info, LogText(message, kLogLineBytes));
}

int AddLogObserver(LogObserver observer) { return TheLogger().observers->Add(std::move(observer)); }

void RemoveLogObserver(int handle) { TheLogger().observers->Remove(handle); }

}  // namespace quirevo
