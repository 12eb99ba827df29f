#include "store/record_commit.h"

#include <condition_variable>
#include <thread>
#include <vector>

#include "store/global_index.h"
#include "store/registry.h"
#include "store/store_caches.h"
#include "store/write_batch.h"

namespace quirevo {

// One caller waiting for its file to be stored: the file's records with its registry entry, and
// what became of each of its writes, kept together so that nothing pairs them by position.
struct RecordCommitter::Waiter {
  FileRecords* records;
  StoredFile result;
  bool done = false;
  std::condition_variable wake;
};

namespace {

using Waiter = RecordCommitter::Waiter;

// Writes the records of every file of the group in one batch, each write's status going straight
// into its own file's result; returns the files whose chunks.json was written.
std::vector<Waiter*> WriteRecords(const DataPaths& paths, StoreCaches& caches,
                                  const std::vector<Waiter*>& group) {
  WriteBatch batch;
  for (Waiter* w : group) {
    FileRecords& r = *w->records;
    StoredFile& result = w->result;
    AddChunksJSON(batch, paths, r.path, r.chunks, result.chunks_json);
    if (r.outline) {
      batch.Add(paths.GetFileOutlinePath(r.path), std::move(*r.outline), result.outline);
    }
    batch.Add(paths.GetFileSummaryPath(r.path), std::move(r.summary), result.summary);
  }
  batch.Commit();  // every status is in its file's result
  std::vector<Waiter*> stored;
  for (Waiter* w : group) {
    StoredFile& result = w->result;
    ForgetChunksJSON(paths, w->records->path, caches);
    if (result.chunks_json) {
      stored.push_back(w);
    } else {
      result.registry = result.chunks_json;
    }
  }
  return stored;
}

// Names the stored files in files.json, all in one update.
void Register(const DataPaths& paths, StoreCaches& caches, const std::vector<Waiter*>& stored,
              Waiter& leader) {
  if (stored.empty()) return;
  auto written = UpdateFileRegistry(
      paths,
      [&](FileRegistry& registry) {
        for (Waiter* w : stored) registry.Files[w->records->path] = w->records->entry;
      },
      &caches.registry);
  Status outcome = written ? Ok() : Status(std::unexpected(written.error()));
  for (Waiter* w : stored) w->result.registry = outcome;
  leader.result.led_commit = written ? Result<size_t>(written->Files.size())
                                     : Result<size_t>(std::unexpected(written.error()));
}

// Stores the group's records and entries. A failure by exception fails every file of the group
// (their waiters must still be woken).
void CommitGroup(const DataPaths& paths, StoreCaches& caches, const std::vector<Waiter*>& group,
                 Waiter& leader) {
  try {
    Register(paths, caches, WriteRecords(paths, caches, group), leader);
  } catch (const std::exception& e) {
    for (Waiter* w : group) {
      w->result.chunks_json = Failf("store records: {}", e.what());
      w->result.registry = w->result.chunks_json;
    }
  }
}

}  // namespace

StoredFile RecordCommitter::Commit(FileRecords records) {
  Waiter me{&records};
  std::unique_lock lock(mutex_);
  queue_.push_back(&me);
  me.wake.wait(lock, [&] { return me.done || queue_.front() == &me; });
  if (me.done) return std::move(me.result);
  // The leader: files finishing during the spacing join this commit.
  auto ready = last_commit_ + kCommitSpacing;
  if (std::chrono::steady_clock::now() < ready) {
    lock.unlock();
    std::this_thread::sleep_until(ready);
    lock.lock();
  }
  last_commit_ = std::chrono::steady_clock::now();
  std::vector<Waiter*> group(queue_.begin(), queue_.end());
  lock.unlock();
  CommitGroup(paths_, caches_, group, me);
  lock.lock();
  for (Waiter* w : group) {
    queue_.pop_front();
    w->done = true;
    if (w != &me) w->wake.notify_one();
  }
  if (!queue_.empty()) queue_.front()->wake.notify_one();
  return std::move(me.result);
}

}  // namespace quirevo
