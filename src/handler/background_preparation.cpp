#include "handler/background_preparation.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>

#include "util/log.h"

namespace quirevo {
namespace {

constexpr auto kMinGap = std::chrono::milliseconds(100);

}  // namespace

BackgroundPreparation::BackgroundPreparation(const MessagePreparer& prepare,
                                             std::vector<Message> messages,
                                             std::string conversation, std::stop_token stop,
                                             AnswerBudget budget) {
  // The thread shares only the locked state: it may still run while this object's owner
  // decides what to send, and it never owns the object.
  struct Job {
    MessagePreparer prepare;
    std::vector<Message> messages;
    std::string conversation;
    std::stop_token stop;
    AnswerBudget budget;
  };
  auto job = std::make_shared<const Job>(
      Job{prepare, std::move(messages), std::move(conversation), std::move(stop), budget});
  auto run = [shared = shared_, job] {
    auto observe = [&shared](const Progress& p) {
      std::lock_guard lock(shared->mutex);
      shared->step = p.step;
      shared->files_total = p.files_total;
      shared->files_settled = p.files_done + p.files_failed;
      ++shared->version;
      shared->changed.notify_all();
    };
    Result<PreparedRequest> result = Fail("no pipeline");
    try {
      result = job->prepare(job->messages, job->conversation, job->stop, job->budget, observe);
    } catch (const std::exception& e) {
      result = Failf("prepare request: {}", e.what());
    }
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(result);
    shared->ended = true;
    shared->changed.notify_all();
  };
  try {
    thread_ = std::thread(run);
  } catch (const std::system_error& e) {
    // No thread to be had (task or memory limit): prepare now; the head then waits for it, as
    // it did before preparations ran beside the connection.
    Logf("[Chat] no thread for the preparation, preparing in line: {}", e.what());
    run();
  }
}

BackgroundPreparation::~BackgroundPreparation() {
  if (thread_.joinable()) thread_.join();
}

bool BackgroundPreparation::WaitForEndOrIndexing() {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [this] {
    return shared_->ended || (shared_->step == "indexing" && shared_->files_total > 0);
  });
  return shared_->ended;
}

std::optional<std::string> BackgroundPreparation::NextProgress(std::chrono::milliseconds beat) {
  std::unique_lock lock(shared_->mutex);
  auto ended = [this] { return shared_->ended; };
  if (told_version_ >= 0) {
    shared_->changed.wait_until(lock, told_at_ + kMinGap, ended);
    shared_->changed.wait_for(
        lock, beat, [this] { return shared_->ended || shared_->version != told_version_; });
  }
  if (shared_->ended) return std::nullopt;
  told_version_ = shared_->version;
  told_at_ = std::chrono::steady_clock::now();
  return Describe(*shared_);
}

Result<PreparedRequest> BackgroundPreparation::Take() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(shared_->mutex);
  // The preparation's thread sets the result before it ends, also when it throws; a take
  // without one is a fault of this program, answered as an error rather than a crash.
  std::optional<Result<PreparedRequest>> result = std::move(shared_->result);
  if (!result.has_value()) return Fail("preparation ended without a result");
  return std::move(*result);
}

std::string BackgroundPreparation::Describe(const Shared& shared) {
  if (shared.step == "indexing") {
    return fmt::format("indexing {} of {}", shared.files_settled, shared.files_total);
  }
  return shared.step.empty() ? std::string("preparing") : shared.step;
}

}  // namespace quirevo
