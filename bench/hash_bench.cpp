// Hashing throughput of ComputeFileHash next to md5sum on the same file, in the same run.
//   hash_bench [size_mib] [path]   (defaults: 1024 MiB in the temp folder; the file is removed)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "store/registry.h"
#include "util/process.h"

using namespace quirevo;

namespace {

double Seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  std::string path =
      argc > 2 ? argv[2]
               : (std::filesystem::temp_directory_path() / "quirevo-hash-bench.bin").string();
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(42);
    for (auto& c : block) c = static_cast<char>(rng());
    for (size_t i = 0; i < mib; ++i) {
      block[i % block.size()] ^= 1;
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // Warm the page cache so both readers see the same conditions.
  (void)ComputeFileHash(path);

  std::string ours, theirs;
  double t_ours = 1e9, t_theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    t_ours = std::min(t_ours, Seconds([&] { ours = ComputeFileHash(path).value_or("error"); }));
    t_theirs = std::min(t_theirs, Seconds([&] {
                          auto r = RunProcess({"md5sum", path});
                          theirs = r ? r->stdout_text.substr(0, 32) : "error";
                        }));
  }
  std::filesystem::remove(path);
  double mb = static_cast<double>(mib) * 1.048576;
  std::printf("file: %zu MiB\n", mib);
  std::printf("ComputeFileHash: %.2f s, %.0f MB/s (%s)\n", t_ours, mb / t_ours, ours.c_str());
  std::printf("md5sum:          %.2f s, %.0f MB/s (%s)\n", t_theirs, mb / t_theirs, theirs.c_str());
  std::printf("ratio: %.0f%% of md5sum\n", 100.0 * t_theirs / t_ours);
  return ours == theirs ? 0 : 1;
}
