/*
 * Maps each failed path to the file state seen at the failure and the conversations already told
 * of it. Remember records an entry, FailedAsItIs compares it with the file's present state, and
 * FirstShownIn decides from the same entry whether a notice is new. Changes made through the
 * public methods are saved before the mutex is released, so the stored list follows the order of
 * the changes.
 */
#include "service/index_failures.h"

#include <sys/stat.h>

#include <algorithm>

#include "util/json.h"
#include "util/log.h"

namespace quirevo {
namespace {

// A failure remembers this many conversations that were told of it; older ones may hear of it
// once more.
constexpr size_t kMaxShownIn = 200;

}  // namespace

IndexFailures::IndexFailures(std::shared_ptr<const Store> store) : store_(std::move(store)) {
  MutexLock lock(mutex_);
  Load();
}

// Every stat error gives the default state, so a file that failed while absent still counts as
// failed until stat succeeds. A time of 5 s and 20 ns becomes 5000000020.
IndexFailures::State IndexFailures::StateOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return State{};
  return State{true, static_cast<int64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<uint64_t>(st.st_ino)};
}

void IndexFailures::Load() {
  if (!store_) return;
  auto text = store_->ReadIndexFailures();
  if (!text) return;
  auto root = ParseJSON(*text);
  if (!root || !root->is_object()) {
    LogLine("index failures: the stored list is not readable, starting afresh");
    return;
  }
  // One malformed entry throws and discards the whole list, including entries already read; only
  // shown_in may be missing.
  try {
    for (const auto& [path, item] : root->items()) {
      Failure f;
      f.state = State{item.at("exists").get<bool>(), item.at("size").get<int64_t>(),
                      item.at("mtime_ns").get<int64_t>(), item.at("inode").get<uint64_t>()};
      f.reason = item.at("reason").get<std::string>();
      f.shown_in = item.value("shown_in", std::vector<std::string>{});
      failed_[path] = std::move(f);
    }
  } catch (const std::exception& e) {
    Logf("index failures: {}", e.what());
    failed_.clear();
  }
}

void IndexFailures::Save() const {
  if (!store_) return;
  Json root = Json::object();
  for (const auto& [path, f] : failed_) {
    Json item = Json::object();
    item["exists"] = f.state.exists;
    item["size"] = f.state.size;
    item["mtime_ns"] = f.state.mtime_ns;
    item["inode"] = f.state.inode;
    item["reason"] = f.reason;
    item["shown_in"] = f.shown_in;
    root[path] = std::move(item);
  }
  // Losing the memory costs one more attempt at each file, never a wrong answer.
  if (auto ok = store_->SaveIndexFailures(WriteJSONIndent(root)); !ok) {
    Logf("index failures: write: {}", ok.error().message);
  }
}

void IndexFailures::Remember(const std::string& path, const std::string& reason,
                             const std::string& conversation_id) {
  State state = StateOf(path);
  MutexLock lock(mutex_);
  Failure& f = failed_[path];
  // Conversations were told of one particular failure, so a new state or reason makes the notice
  // due again everywhere.
  if (!(f.state == state) || f.reason != reason) f.shown_in.clear();
  f.state = state;
  f.reason = reason;
  // Background indexing passes no conversation, which leaves the notice unseen for the first one
  // that asks.
  if (!conversation_id.empty() &&
      std::ranges::find(f.shown_in, conversation_id) == f.shown_in.end()) {
    f.shown_in.push_back(conversation_id);
    if (f.shown_in.size() > kMaxShownIn) f.shown_in.erase(f.shown_in.begin());
  }
  Save();
}

void IndexFailures::Forget(const std::string& path) {
  MutexLock lock(mutex_);
  // Forget runs after every stored file, so the list is written only if an entry was there.
  if (failed_.erase(path) > 0) Save();
}

std::optional<std::string> IndexFailures::FailedAsItIs(const std::string& path) const {
  {
    MutexLock lock(mutex_);
    if (!failed_.contains(path)) return std::nullopt;
  }
  // The file is read without the lock, so the entry may have changed or gone meanwhile and is
  // looked up again below.
  State now = StateOf(path);
  MutexLock lock(mutex_);
  auto it = failed_.find(path);
  if (it == failed_.end() || !(it->second.state == now)) return std::nullopt;
  return it->second.reason;
}

bool IndexFailures::FirstShownIn(const std::string& path, const std::string& conversation_id) {
  MutexLock lock(mutex_);
  auto it = failed_.find(path);
  // Without an entry nothing is noted, so repeated calls keep returning true.
  if (it == failed_.end()) return true;
  auto& shown = it->second.shown_in;
  if (std::ranges::find(shown, conversation_id) != shown.end()) return false;
  shown.push_back(conversation_id);
  if (shown.size() > kMaxShownIn) shown.erase(shown.begin());
  Save();
  return true;
}

}  // namespace quirevo
