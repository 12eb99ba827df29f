// Questions in a large library next to the same questions in a small one, with a fake upstream
// that answers at once. The library is indexed through the pipeline itself (folders of 100
// small files); then each question is timed in the request pipeline (ProcessRequest: the
// server's whole work before the answer is asked for), best of several rounds:
//  - a follow-up question in a conversation about one file,
//  - the first question about one folder (100 files; the small library's folder has 10),
//  - the first "@all" question of a new conversation,
//  - a follow-up in a conversation of 200 files and a folder of 2,000 (every one tested for
//    changes), next to a follow-up in a conversation of one file,
// and a folder of 200 new files indexed and stored. Read system calls (from /proc/self/io) show
// how much of the store each question touches.
// Usage: library_bench [files in the large library, default 10000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "service/chat_service.h"

using namespace quirevo;

namespace {

constexpr int kFolderSize = 100;
constexpr int kRounds = 5;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long ReadCalls() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    if (key == "syscr:") return value;
  }
  return 0;
}

struct Figure {
  double seconds = 0;  // best round
  long reads = 0;      // read calls of that round
  size_t upstream_calls = 0;
  size_t largest_prompt = 0;  // bytes of the largest request body sent upstream
};

class Library {
  static ChatSettings Settings(const testing::TempDir& dir) {
    ChatSettings settings;
    settings.DataDir = dir.path() + "/data";
    settings.MarkitdownCmd = "markitdown";
    return settings;
  }

 public:
  Library(testing::FakeUpstream& upstream, int files)
      : upstream_(upstream),
        files_(files),
        service_(std::make_shared<Client>(upstream.base_url(), "k", "m"), Settings(dir_)) {
    for (int i = 0; i < files; ++i) {
      dir_.Write(FolderOf(i / kFolderSize) + "/note" + std::to_string(i) + ".md",
                 "# Note " + std::to_string(i) + "\nnote " + std::to_string(i) +
                     " tells of otters, rivers and the project plan number " +
                     std::to_string(i % 97) + ".\n");
    }
    for (int f = 0; f * kFolderSize < files; ++f)
      Ask("index" + std::to_string(f), "@" + FolderOf(f) + "/ index");
  }

  std::string FolderOf(int f) const { return dir_.path() + "/lib/f" + std::to_string(f); }
  std::string FirstFile() const { return FolderOf(0) + "/note0.md"; }
  const testing::TempDir& dir() const { return dir_; }

  bool Ask(const std::string& conversation, const std::string& text,
           std::vector<Message> earlier = {}) {
    earlier.push_back({"user", text});
    auto prepared = service_.ProcessRequest(earlier, conversation);
    return prepared.has_value();
  }

  // Best of kRounds; prepare runs untimed before each round and names its conversation.
  Figure Time(const std::function<std::string(int)>& prepare,
              const std::function<void(const std::string&)>& question) {
    Figure best;
    best.seconds = 1e9;
    for (int r = 0; r < kRounds; ++r) {
      std::string conversation = prepare(r);
      upstream_.Reset();
      long reads = ReadCalls();
      double start = Now();
      question(conversation);
      double took = Now() - start;
      if (took < best.seconds) {
        best.seconds = took;
        best.reads = ReadCalls() - reads;
        best.upstream_calls = upstream_.RequestCount();
        best.largest_prompt = 0;
        for (const auto& req : upstream_.Requests()) {
          best.largest_prompt = std::max(best.largest_prompt, req.body.size());
        }
      }
    }
    return best;
  }

  Figure FollowUp() {
    return Time(
        [&](int r) {
          std::string c = "follow" + std::to_string(r);
          Ask(c, "@" + FirstFile() + " what does it say?");
          return c;
        },
        [&](const std::string& c) {
          Ask(c, "and what about the rivers?",
              {{"user", "@" + FirstFile() + " what does it say?"},
               {"assistant", "It speaks of otters."}});
        });
  }

  // The same follow-up in a conversation of 200 named files and one folder of 2,000: every
  // question tests each of them for changes and lists the folder again.
  Figure WideFollowUp() {
    std::string refs;
    for (int i = 0; i < 200; ++i) {
      std::string name = "singles/s" + std::to_string(i) + ".md";
      dir_.Write(name, "single note " + std::to_string(i) + " about otters\n");
      refs += "@" + dir_.path() + "/" + name + " ";
    }
    for (int i = 0; i < 2000; ++i) {
      dir_.Write("wide/w" + std::to_string(i) + ".md",
                 "wide note " + std::to_string(i) + " about rivers\n");
    }
    Ask("wide", refs + "@" + dir_.path() + "/wide/ what do they say?");
    return Time([&](int) { return std::string("wide"); },
                [&](const std::string& c) {
                  Ask(c, "and what about the rivers?",
                      {{"user", refs + "what do they say?"}, {"assistant", "Otters and rivers."}});
                });
  }

  Figure Folder() {
    return Time([&](int r) { return "folder" + std::to_string(r); },
                [&](const std::string& c) {
                  Ask(c, "@" + FolderOf(0) + "/ which notes speak of rivers?");
                });
  }

  Figure All() {
    return Time(
        [&](int r) { return "all" + std::to_string(r); },
        [&](const std::string& c) { Ask(c, "@all which notes speak of the project plan?"); });
  }

  Figure NewFiles(int count) {
    return Time(
        [&](int r) {
          for (int i = 0; i < count; ++i) {
            dir_.Write("new" + std::to_string(r) + "/n" + std::to_string(i) + ".md",
                       "new note " + std::to_string(i) + " of round " + std::to_string(r) + "\n");
          }
          return "new" + std::to_string(r);
        },
        [&](const std::string& c) { Ask(c, "@" + dir_.path() + "/" + c + "/ what is new?"); });
  }

 private:
  testing::FakeUpstream& upstream_;
  int files_;
  testing::TempDir dir_;
  ChatService service_;
};

void Row(const char* what, const Figure& small, const Figure& large) {
  std::printf(
      "%-34s %9.1f ms %9.1f ms %7.2fx   reads %6ld / %6ld   upstream calls %4zu / %4zu   largest "
      "prompt %7zu / %7zu B\n",
      what, small.seconds * 1e3, large.seconds * 1e3, large.seconds / small.seconds, small.reads,
      large.reads, small.upstream_calls, large.upstream_calls, small.largest_prompt,
      large.largest_prompt);
}

}  // namespace

int main(int argc, char** argv) {
  int large_files = argc > 1 ? std::atoi(argv[1]) : 10000;
  testing::FakeUpstream upstream;
  // A model choosing files names at most five, as the prompt asks (the first five it is shown).
  testing::ScriptedReply replies = testing::PipelineReplies();
  replies.respond = [all = replies.respond](const testing::ReceivedRequest& req) {
    std::string system = req.Message("system");
    if (system.find("files_summary") == std::string::npos) return all(req);
    std::string out;
    size_t at = system.find("path=\"");
    for (int named = 0; named < 5 && at != std::string::npos; ++named) {
      out += system.substr(at + 6, system.find('"', at + 6) - at - 6) + "\n";
      at = system.find("path=\"", at + 1);
    }
    return out;
  };
  upstream.SetDefault(replies);
  (void)std::freopen("/dev/null", "w", stderr);

  double start = Now();
  Library small(upstream, 10);
  Library large(upstream, large_files);
  std::printf("libraries of 10 and %d files indexed in %.1f s (folders of %d files)\n", large_files,
              Now() - start, kFolderSize);
  std::printf("%-34s %12s %12s %8s\n", "question (best of 5)", "10 files", "large", "ratio");
  Row("follow-up, one-file conversation", small.FollowUp(), large.FollowUp());
  Row("first question about one folder", small.Folder(), large.Folder());
  Row("first @all of a conversation", small.All(), large.All());
  // Both in the same library (the small one with the 2,200 files added), so that only the size
  // of the conversation differs.
  Figure wide = small.WideFollowUp();
  Figure one = small.FollowUp();
  std::printf(
      "follow-up, 200 files + a folder of 2,000: %.1f ms (one-file conversation %.1f ms, %.1f ms "
      "more; reads %ld / %ld)\n",
      wide.seconds * 1e3, one.seconds * 1e3, (wide.seconds - one.seconds) * 1e3, wide.reads,
      one.reads);
  Figure fresh = large.NewFiles(200);
  std::printf("200 new files indexed and stored: %.1f ms (best of 5, %zu upstream calls)\n",
              fresh.seconds * 1e3, fresh.upstream_calls);
  return 0;
}
