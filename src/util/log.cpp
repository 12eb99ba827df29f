#include "util/log.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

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
    console->set_pattern("%Y/%m/%d %H:%M:%S %v");
    logger = std::make_shared<spdlog::logger>("quirevo", spdlog::sinks_init_list{console, observers});
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
  }
};

Logger& TheLogger() {
  static Logger logger;
  return logger;
}

}  // namespace

void LogLine(std::string_view message) {
  TheLogger().logger->log(spdlog::level::info, message);
}

int AddLogObserver(LogObserver observer) { return TheLogger().observers->Add(std::move(observer)); }

void RemoveLogObserver(int handle) { TheLogger().observers->Remove(handle); }

}  // namespace quirevo
