// Keyword search and context assembly over a library of 200 plain-text files of 200 KB with
// 10 chunks each, next to reading those files once in the same run.
//   retrieval_bench [folder]   (default: a fresh folder in the temp directory, removed after)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>

#include "service/chunker.h"
#include "service/context.h"
#include "service/keyword_search.h"
#include "service/retriever.h"
#include "store/filestore.h"
#include "store/global_index.h"
#include "store/store.h"
#include "util/log.h"

using namespace quirevo;

namespace {

constexpr int kFiles = 200;
constexpr int kChunks = 10;
constexpr size_t kFileBytes = 200 * 1024;

// Returns the shortest wall time of the runs in seconds, since interruptions can only lengthen a
// run. The start value of 1e9 lasts until the first run is timed, so zero runs would return it.
double Best(const std::function<void()>& fn, int runs = 15) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

std::string Words(std::mt19937& rng, size_t bytes) {
  static const char* kWords[] = {"contract", "payment",  "delivery", "清单", "条款",
                                 "invoice",  "schedule", "warranty", "交付", "notice"};
  std::string out;
  while (out.size() < bytes) {
    out += kWords[rng() % 10];
    out += (rng() % 12 == 0) ? ".\n" : " ";
  }
  // The loop stops at or past the target, so this trims to the exact size that the chunk offsets
  // rely on. The cut may fall inside a multi-byte character.
  out.resize(bytes);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root =
      argc > 1 ? argv[1]
               : (std::filesystem::temp_directory_path() / "quirevo-retrieval-bench").string();
  // Whatever the folder holds is deleted here and again at the end, so an argument must name one
  // with nothing worth keeping.
  std::filesystem::remove_all(root);
  Store store(root + "/data");
  const DataPaths paths = NewDataPaths(root + "/data");
  // A fixed seed gives the same texts on every run, which keeps figures comparable.
  std::mt19937 rng(7);
  Outline outline;
  std::vector<std::string> files;
  for (int f = 0; f < kFiles; ++f) {
    std::string path = root + "/docs/file" + std::to_string(f) + ".txt";
    std::string text = Words(rng, kFileBytes);
    (void)WriteFile(path, text);
    ChunksFile doc{path, {}};
    for (int c = 0; c < kChunks; ++c) {
      // Half-open byte ranges that tile the file: 204800 / 10 is exactly 20480, so c = 2 covers
      // 40960 to 61440 and the last chunk ends at the file's end.
      int64_t s = static_cast<int64_t>(kFileBytes / kChunks * c);
      int64_t e = static_cast<int64_t>(kFileBytes / kChunks * (c + 1));
      // Ids restart in each file, so a chunk is identified by its id together with its path.
      std::string id = ChunkID(c + 1);
      doc.Chunks.push_back(MakeMeta(id, s, e, std::string_view(text).substr(s, e - s), "s"));
      outline.Chunks.push_back({id, path, "s", s, e});
    }
    (void)WriteChunksJSON(paths, path, doc);
    files.push_back(path);
  }
  // Silence the per-chunk debug lines: the figures are about the work, not the terminal.
  (void)std::freopen("/dev/null", "w", stderr);

  size_t bytes = 0;
  double read_all = Best([&] {
    // Reset on each run, so the total printed later is that of one pass: 200 × 204800 bytes, shown
    // as 41.0 MB.
    bytes = 0;
    for (const auto& f : files) bytes += ReadWholeFile(f)->size();
  });
  // Only "warranty" occurs in the generated texts; the other keywords are in no file.
  std::vector<KeywordGroup> groups = {{"nothing-matches-this"}, {"warranty", "absent-word"}};
  double search = Best([&] { (void)KeywordSearchChunks(store, outline, groups); });

  std::vector<Chunk> chosen;
  // Steps of 97 through 2000 chunks give indexes 0, 97, 194 up to 1843. With 10 chunks per file,
  // these fall in 20 different files.
  for (int i = 0; i < 20; ++i)
    chosen.push_back(outline.Chunks[static_cast<size_t>(i * 97 % outline.Chunks.size())]);
  std::vector<std::string> chosen_files;
  for (const auto& c : chosen) chosen_files.push_back(c.FilePath);
  // Sorting first matters because unique drops only adjacent duplicates.
  std::sort(chosen_files.begin(), chosen_files.end());
  chosen_files.erase(std::unique(chosen_files.begin(), chosen_files.end()), chosen_files.end());
  double read_chosen = Best([&] {
    for (const auto& f : chosen_files) (void)ReadWholeFile(f);
  });
  // A call after the chunk records changed reads and parses them; later calls find them in the
  // record cache as long as chunks.json is unchanged.
  double context_anew = 1e9;
  // Each round rewrites the records outside the timed part, then times a single call. A second
  // call in the same round would find the records cached and hide the parsing cost.
  for (int i = 0; i < 15; ++i) {
    for (const auto& f : chosen_files) (void)store.WriteRecords(f, **store.Records(f));
    context_anew = std::min(context_anew, Best([&] { (void)BuildContext(store, chosen); }, 1));
  }
  // The loop above has already loaded the records, so these runs measure the cached case.
  double context = Best([&] { (void)BuildContext(store, chosen); });

  std::printf("library: %d files x %zu KB, %zu chunks (%.1f MB)\n", kFiles, kFileBytes / 1024,
              outline.Chunks.size(), bytes / 1e6);
  std::printf("read all files once:      %7.1f ms\n", read_all * 1e3);
  std::printf("KeywordSearchChunks:      %7.1f ms  (%.2fx the plain read)\n", search * 1e3,
              search / read_all);
  std::printf("read the %zu files of 20 chunks once: %5.2f ms\n", chosen_files.size(),
              read_chosen * 1e3);
  std::printf("BuildContext (20 chunks): %7.2f ms  (%.2fx the plain read)\n", context * 1e3,
              context / read_chosen);
  std::printf("  after the chunk records changed (read and parsed anew): %.2f ms (%.2fx)\n",
              context_anew * 1e3, context_anew / read_chosen);
  std::filesystem::remove_all(root);
  return 0;
}
