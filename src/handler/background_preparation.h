// The preparation of one streamed request run beside the connection's thread, so the answer's
// head can leave while files are indexed and the connection can show that it is alive. The
// connection's thread waits on it; the preparing thread only reports to it. Joined when
// destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "handler/chat.h"

namespace quirevo {

class BackgroundPreparation {
 public:
  // Starts prepare on a thread of its own; stop is the request's.
  BackgroundPreparation(const MessagePreparer& prepare, std::vector<Message> messages,
                        std::string conversation, std::stop_token stop, AnswerBudget budget);
  ~BackgroundPreparation();
  BackgroundPreparation(const BackgroundPreparation&) = delete;
  BackgroundPreparation& operator=(const BackgroundPreparation&) = delete;

  // Waits for the preparation to end or to begin indexing files; true when it has ended.
  bool WaitForEndOrIndexing();

  // Waits at most beat for the progress to change, then says where it stands ("indexing 120 of
  // 1486", "retrieving"); none once the preparation has ended. Changes closer together than a
  // tenth of a second are told as one.
  std::optional<std::string> NextProgress(std::chrono::milliseconds beat);

  // The preparation's result, once it has ended (waits for it).
  Result<PreparedRequest> Take();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    int64_t version = 0;
    std::string step;
    int64_t files_total = 0;
    int64_t files_settled = 0;  // done or failed
    std::optional<Result<PreparedRequest>> result;
  };

  static std::string Describe(const Shared& shared);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread thread_;
  int64_t told_version_ = -1;
  std::chrono::steady_clock::time_point told_at_{};
};

}  // namespace quirevo
