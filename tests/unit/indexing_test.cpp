// The request pipeline's store writes: how often one request rewrites the conversation's
// document, whatever the number of files it gains.
#include "service/indexing.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "service/chat_service.h"
#include "store/chat_files.h"

namespace quirevo {
namespace {

// Counts the files renamed into place in a folder (every store write ends in a rename).
class RenameCounter {
 public:
  // Creates the folder first, because a watch needs an existing one. Renames made before
  // construction are not counted, so the counter has to be set up before the request.
  explicit RenameCounter(const std::string& folder) {
    std::filesystem::create_directories(folder);
    // Without IN_NONBLOCK the read in Count would wait for further events; with it, an empty queue
    // ends the loop.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
  }
  ~RenameCounter() { ::close(fd_); }
  // Takes the waiting events off the queue and adds the matches to a running total. Events for
  // other names are consumed too, so one counter serves one name.
  int Count(const std::string& name) {
    // The events are read in place through a cast, so the buffer needs their alignment.
    alignas(inotify_event) char buf[65536];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && name == e->name) ++count_;
        // An event is a fixed header followed by e->len bytes of name with its zero padding, so
        // the step differs between events.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

TEST(IndexReferencedFiles, TheConversationIsWrittenOncePerRequest) {
  testing::FakeUpstream upstream;
  upstream.SetDefault(testing::PipelineReplies());
  testing::TempDir dir;
  for (int i = 0; i < 150; ++i)
    dir.Write("lib/n" + std::to_string(i) + ".md", "note " + std::to_string(i) + "\n");
  ChatSettings settings;
  settings.DataDir = dir.path() + "/data";
  ChatService service(std::make_shared<Client>(upstream.base_url(), "k", "m"), settings);
  std::string chats = dir.path() + "/data/chats/";

  struct Case {
    std::string conversation, text;
    size_t files_after;
  };
  // The third case names two files that @all covers as well; they must not be counted twice, so
  // 150 remain.
  const Case cases[] = {
      {"first", "@" + dir.path() + "/lib/ index these", 150},  // 150 new files
      {"second", "@all what is there?", 150},                  // 150 registered files
      {"third", "@" + dir.path() + "/lib/n1.md @" + dir.path() + "/lib/n2.md @all and now?", 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conversation);
    // A new counter for each conversation's own folder, so writes for an earlier case do not show
    // here.
    RenameCounter renames(chats + c.conversation);
    auto prepared = service.ProcessRequest({{"user", c.text}}, c.conversation);
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(renames.Count("chat-files.json"), 1);
    auto chat = ReadChatFiles(NewDataPaths(service.Settings.DataDir), c.conversation);
    ASSERT_TRUE(chat && chat->Files);
    EXPECT_EQ(chat->Files->size(), c.files_after);
  }
  // Nothing new: nothing written.
  RenameCounter again(chats + "second");
  ASSERT_TRUE(service.ProcessRequest({{"user", "@all once more"}}, "second"));
  EXPECT_EQ(again.Count("chat-files.json"), 0);
}

}  // namespace
}  // namespace quirevo
