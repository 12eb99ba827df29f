/*
 * Checks the record of files and folders kept for one conversation, a JSON document under the data
 * folder's chats directory. Every test builds its own temporary data folder, drives the record
 * through the add, remove, forget, read or write calls, and looks at the result through
 * ReadChatFiles or at the raw document on disk. Comparing raw text catches a needless rewrite that
 * a parsed comparison would miss. Error texts are matched by prefix, with rfind(text, 0) equal to
 * 0, so the detail that follows may vary.
 */
#include "store/chat_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "server_process.h"
#include "store/filestore.h"

namespace quirevo {
namespace {

TEST(ChatFiles, ReadNeverWrittenCreatesNothing) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path());
  auto r = ReadChatFiles(paths, "abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ConversationID, "abc");
  EXPECT_FALSE(r->Files);
  EXPECT_FALSE(r->Folders);
  EXPECT_EQ(r->UpdatedAt, "");
  // A read has no side effects: a conversation without a record yields an empty one carrying just
  // the id, and no directory appears.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/chats"));
}

TEST(ChatFiles, AddsOnceAndKeepsOrder) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path());
  ASSERT_TRUE(AddFolderToChat(paths, "c1", "/docs"));
  std::string doc = ReadWholeFile(paths.GetChatFilesPath("c1")).value();
  // Only a folder has been added so far, so the file list is still absent and is written as null,
  // not as an empty list.
  EXPECT_NE(doc.find("\"files\": null"), std::string::npos) << doc;
  ASSERT_TRUE(AddFileToChat(paths, "c1", "C:\\a\\x.txt"));
  std::string before = ReadWholeFile(paths.GetChatFilesPath("c1")).value();
  ASSERT_TRUE(AddFileToChat(paths, "c1", "C:\\a\\x.txt"));
  // Adding a known path again must leave the document identical byte for byte, its update time
  // included.
  EXPECT_EQ(ReadWholeFile(paths.GetChatFilesPath("c1")).value(), before);
  // Paths are compared exactly, so a drive letter in another case counts as a second file.
  ASSERT_TRUE(AddFileToChat(paths, "c1", "c:\\a\\x.txt"));
  auto r = ReadChatFiles(paths, "c1");
  EXPECT_EQ(*r->Files, (std::vector<std::string>{"C:\\a\\x.txt", "c:\\a\\x.txt"}));
  EXPECT_EQ(*r->Folders, (std::vector<std::string>{"/docs"}));
  EXPECT_FALSE(r->UpdatedAt.empty());
}

TEST(ChatFiles, DamagedDocumentIsNeverOverwritten) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path());
  tmp.Write("chats/c2/chat-files.json", "{not json");
  auto s = AddFileToChat(paths, "c2", "/a");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message.rfind("parse chat files: ", 0), 0u);
  // An add that cannot parse the existing record has to fail before writing, or the damaged text
  // would be lost.
  EXPECT_EQ(ReadWholeFile(paths.GetChatFilesPath("c2")).value(), "{not json");
}

TEST(ChatFiles, WritesToTheFolderItsIdNames) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path());
  // The stored conversation_id differs from the folder it lies in. The add reads from c3 but
  // writes where the id inside points, so "/x" and "/y" turn up together under "other".
  tmp.Write("chats/c3/chat-files.json", R"({"conversation_id":"other","files":["/x"]})");
  ASSERT_TRUE(AddFileToChat(paths, "c3", "/y"));
  auto other = ReadChatFiles(paths, "other");
  EXPECT_EQ(*other->Files, (std::vector<std::string>{"/x", "/y"}));
}

TEST(ChatFiles, RefusedIdsTouchNothing) {
  testing::TempDir tmp;
  // The data folder is a subfolder that does not exist yet, so its absence at the end proves that
  // no refused call created anything.
  DataPaths paths = NewDataPaths(tmp.path() + "/data");
  for (std::string id : {"..", "../x", "a\\b", "CON", "a:b"}) {
    SCOPED_TRACE(id);
    auto s = AddFileToChat(paths, id, "/a");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message.rfind("invalid conversation id", 0), 0u);
    EXPECT_FALSE(ReadChatFiles(paths, id));
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/data"));
  // Writing checks the id inside the record too, not just ids passed as arguments.
  EXPECT_FALSE(
      WriteChatFiles(paths, ChatFiles{"..", std::nullopt, std::nullopt, "", std::nullopt}));
}

// What was removed is remembered, so history cannot bring it back, until it is named again.
TEST(ChatFiles, RemembersRemovalsUntilNamedAgain) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path());
  ASSERT_TRUE(AddToChat(paths, "r", {"/docs/a.md", "/keep/k.md"}, {"/docs", "/keep"}));
  // The count of 2 is the folder "/docs" itself plus the file "/docs/a.md" under it.
  ASSERT_EQ(RemoveFromChat(paths, "r", "/docs").value(), 2);
  auto r = ReadChatFiles(paths, "r");
  ASSERT_TRUE(r);
  // Only the path named in the call is remembered; files that went with the folder are covered by
  // it.
  EXPECT_EQ(r->Removed, (std::vector<std::string>{"/docs"}));
  struct Case {
    std::string path;
    bool removed;
  };
  // A removal covers the path and what lies below it, matched at a separator: "/docsextra/c.md"
  // shares the letters but not the folder.
  const Case cases[] = {
      {"/docs", true},          {"/docs/a.md", true},
      {"/docs/sub/b.md", true}, {"/docsextra/c.md", false},
      {"/keep/k.md", false},    {"/doc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsRemovedFromChat(*r, c.path), c.removed);
  }

  // Naming a file under the removed folder keeps the folder removed; naming the folder (or a
  // folder above it) forgets the removal, in the stored record too.
  ChatFiles copy = *r;
  // False means nothing was forgotten.
  EXPECT_FALSE(ForgetRemovalsIn(copy, {"/docs/a.md"}));
  ASSERT_TRUE(ForgetRemovals(paths, "r", {"/"}));
  r = ReadChatFiles(paths, "r");
  EXPECT_FALSE(IsRemovedFromChat(*r, "/docs/a.md"));
  EXPECT_EQ(ReadWholeFile(paths.GetChatFilesPath("r")).value().find("removed"), std::string::npos)
      << "an empty list is not written";
}

TEST(ChatFiles, RemovingAFolderTakesTheFilesUnderItOnly) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path());
  for (std::string f : {"/docs/a.md", "/docs/sub/b.md", "/docsextra/c.md", "/other/d.md"}) {
    ASSERT_TRUE(AddFileToChat(paths, "r", f));
  }
  ASSERT_TRUE(AddFolderToChat(paths, "r", "/docs"));
  ASSERT_TRUE(AddFolderToChat(paths, "r", "/other"));

  auto removed = RemoveFromChat(paths, "r", "/docs");
  ASSERT_TRUE(removed);
  // Three entries go: two files at different depths and the folder "/docs".
  EXPECT_EQ(*removed, 3);
  auto r = ReadChatFiles(paths, "r");
  EXPECT_EQ(*r->Files, (std::vector<std::string>{"/docsextra/c.md", "/other/d.md"}));
  EXPECT_EQ(*r->Folders, (std::vector<std::string>{"/other"}));

  // A file alone leaves its folder in place.
  ASSERT_EQ(RemoveFromChat(paths, "r", "/other/d.md").value(), 1);
  r = ReadChatFiles(paths, "r");
  EXPECT_EQ(*r->Files, (std::vector<std::string>{"/docsextra/c.md"}));
  EXPECT_EQ(*r->Folders, (std::vector<std::string>{"/other"}));

  std::string before = ReadWholeFile(paths.GetChatFilesPath("r")).value();
  EXPECT_EQ(RemoveFromChat(paths, "r", "/not/there").value(), 0);
  EXPECT_EQ(ReadWholeFile(paths.GetChatFilesPath("r")).value(), before);
}

TEST(ChatFiles, RemovingFromADamagedOrRefusedConversationFails) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path());
  tmp.Write("chats/bad/chat-files.json", "{not json");
  auto damaged = RemoveFromChat(paths, "bad", "/a");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message.rfind("parse chat files: ", 0), 0u);
  EXPECT_EQ(ReadWholeFile(paths.GetChatFilesPath("bad")).value(), "{not json");
  auto refused = RemoveFromChat(paths, "../x", "/a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("invalid conversation id", 0), 0u);
}

TEST(ChatFiles, ConcurrentAdditionsLoseNothing) {
  testing::TempDir tmp;
  DataPaths paths = NewDataPaths(tmp.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop variable changes; the rest is captured by
    // reference and outlives the threads, which are joined below. The names run from /f0 to /f79
    // without repeats.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(AddFileToChat(paths, "shared", "/f" + std::to_string(t * 10 + i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 10 files gives 80; a lost update between one thread's read and write would
  // leave fewer.
  EXPECT_EQ(ReadChatFiles(paths, "shared")->Files->size(), 80u);
}

}  // namespace
}  // namespace quirevo
