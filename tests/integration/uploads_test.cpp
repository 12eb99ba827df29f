// Files brought in through the page: POST /api/uploads and /api/uploads/folders with the real
// binary — the names it stores, its size limit, that nothing lands outside the uploads folder,
// its access rules, and that an uploaded file can be named in a question.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "server_test.h"
#include "util/json.h"

namespace quirevo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "upload-token-41c2";

class UploadsTest : public testing::ServerTest {
 protected:
  // Sends one POST over a new connection and returns the raw result, so a test can look at
  // refusals too. The query is pasted in unescaped: values with spaces or special characters must
  // go through Param first. The result holds no response when the connection failed, so check it
  // before reading its status.
  httplib::Result Upload(const std::string& query, const std::string& body,
                         httplib::Headers headers = {},
                         const std::string& type = "application/octet-stream",
                         const std::string& path = "/api/uploads") {
    httplib::Client cli("127.0.0.1", server_->port());
    cli.set_read_timeout(60, 0);
    return cli.Post(path + "?" + query, headers, body, type);
  }

  // The stored path an upload answered with; "" (and a failure) when it was refused.
  std::string Stored(const std::string& query, const std::string& body) {
    auto res = Upload(query, body);
    if (!res || res->status != 201) {
      ADD_FAILURE() << query << ": " << (res ? res->status : 0) << " " << (res ? res->body : "");
      return "";
    }
    // A body that does not parse also gives "", which then fails the caller's own check of the
    // path.
    auto json = ParseJSON(res->body);
    return json ? (*json)["path"].get<std::string>() : "";
  }

  // weakly_canonical resolves links in the part that exists and accepts a missing tail, so this
  // works before the folder is created. The tests compare it as text with the paths the server
  // answers.
  std::string Uploads() const { return fs::weakly_canonical(data_ + "/uploads").string(); }

  static std::string Param(const std::string& text) {
    return httplib::detail::encode_query_param(text);
  }
};

TEST_F(UploadsTest, NamesAreMadeSafeAndTakenNamesNumbered) {
  Start();
  struct Case {
    std::string name;
    std::string stored;  // relative to the uploads folder
  };
  // Order matters: the second plan.docx is numbered only because the first is already stored. In
  // "../../etc/passwd" each slash becomes "_" and the leading dots go, leaving "_.._etc_passwd";
  // ".." has nothing left and falls back to "upload". The long name is cut in its stem, not its
  // extension: 196 letters and the 4 of ".txt" make 200 bytes.
  const Case cases[] = {
      {"plan.docx", "plan.docx"},
      {"plan.docx", "plan (2).docx"},
      {"My Documents report.pdf", "My Documents report.pdf"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"..", "upload"},
      {".bashrc", "bashrc"},
      {"a\\b/c.txt", "a_b_c.txt"},
      {"line\nbreak\x1b.txt", "linebreak.txt"},
      {"what?<>|*\".md", "what______.md"},
      {"trailing. . ", "trailing"},
      {"CON.txt", "_CON.txt"},
      {"报告 2024.txt", "报告 2024.txt"},
      {"bad\xff\xfe.txt", "bad__.txt"},
      {std::string(300, 'x') + ".txt", std::string(196, 'x') + ".txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Stored("name=" + Param(c.name), "content of " + c.name);
    EXPECT_EQ(path, Uploads() + "/" + c.stored);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "content of " + c.name);
  }
  // Nothing but the stored files: no temporary file is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(Uploads())) ++entries;
  // Equal counts also show that the second plan.docx did not replace the first.
  EXPECT_EQ(entries, std::size(cases));
}

TEST_F(UploadsTest, FoldersKeepTheirFilesTogetherInsideTheUploadsFolder) {
  Start();
  auto made =
      Upload("name=" + Param("Docs"), "", {}, "application/octet-stream", "/api/uploads/folders");
  ASSERT_TRUE(made && made->status == 201) << (made ? made->body : "");
  // Making a folder whose name is taken creates a numbered one and does not hand back the first.
  auto again =
      Upload("name=" + Param("Docs"), "", {}, "application/octet-stream", "/api/uploads/folders");
  ASSERT_TRUE(again && again->status == 201);
  EXPECT_EQ((*ParseJSON(made->body))["path"], Uploads() + "/Docs");
  EXPECT_EQ((*ParseJSON(again->body))["path"], Uploads() + "/Docs (2)");

  // An upload uses an existing folder as it is, without numbering it, and creates the missing
  // levels below it.
  EXPECT_EQ(Stored("name=a.md&folder=" + Param("Docs (2)/sub/deeper"), "a"),
            Uploads() + "/Docs (2)/sub/deeper/a.md");
  // Parts that try to climb are made safe like names: they stay below the uploads folder.
  EXPECT_EQ(Stored("name=b.md&folder=" + Param("../../outside"), "b"),
            Uploads() + "/upload/upload/outside/b.md");
  // Each ".." turns into "upload", as the file name ".." does, so two climbs become two ordinary
  // levels.
  EXPECT_FALSE(fs::exists(dir_.path() + "/outside"));
}

TEST_F(UploadsTest, ALinkPlantedInTheUploadsFolderLeadsNowhere) {
  Start();
  std::string outside = dir_.path() + "/elsewhere";
  fs::create_directories(outside);
  // The link needs its parent folder before any upload is made; an existing folder is left as it
  // is.
  fs::create_directories(Uploads());
  fs::create_directory_symlink(outside, Uploads() + "/escape");
  // The folder name itself looks harmless; only resolving the link shows that it leads out of the
  // uploads folder.
  auto res = Upload("name=x.txt&folder=escape", "secret");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500) << res->body;
  EXPECT_NE(res->body.find("outside the uploads folder"), std::string::npos) << res->body;
  EXPECT_TRUE(fs::is_empty(outside));
  // A link with a file's name is a taken name: the upload gets another, the link's target is
  // never written through.
  std::string target = outside + "/target.txt";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, Uploads() + "/notes.txt");
  EXPECT_EQ(Stored("name=notes.txt", "new"), Uploads() + "/notes (2).txt");
  std::ifstream in(target);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
}

TEST_F(UploadsTest, SizeLimitAndBodyType) {
  Start({{"UPLOAD_MAX_BYTES", "1000"}});
  // The limit is inclusive: 1000 bytes are stored, 1001 are refused.
  auto fits = Upload("name=a.bin", std::string(1000, 'a'));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 201) << fits->body;
  auto big = Upload("name=b.bin", std::string(1001, 'b'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  auto error = ParseJSON(big->body);
  ASSERT_TRUE(error) << big->body;
  EXPECT_EQ((*error)["error"]["code"], "upload_too_large");
  EXPECT_NE(big->body.find("upload limit of 1000 bytes"), std::string::npos) << big->body;
  EXPECT_FALSE(fs::exists(Uploads() + "/b.bin"));

  // One byte is well below the limit, so the content type alone explains the 415.
  auto form = Upload("name=c.txt", "c", {}, "text/plain");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 415);
  // Type and size are acceptable here, which leaves the missing name as the reason for the 400.
  auto nameless = Upload("", "d");
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->status, 400);
}

TEST_F(UploadsTest, SameAccessRulesAsTheOtherApiRoutes) {
  Start({{"QUIREVO_API_TOKEN", kToken}});
  struct Case {
    std::string what;
    httplib::Headers headers;
    int status;
  };
  // Built after Start because the last Origin needs the server's port. The foreign page sends the
  // right token, so its 403 comes from the Origin alone, while a missing or wrong token gives 401.
  const Case cases[] = {
      {"no token", {}, 401},
      {"wrong token", {{"Authorization", "Bearer nope"}}, 401},
      {"foreign page",
       {{"Authorization", std::string("Bearer ") + kToken}, {"Origin", "https://evil.example"}},
       403},
      {"own page",
       {{"Authorization", std::string("Bearer ") + kToken},
        {"Origin", "http://127.0.0.1:" + std::to_string(server_->port())}},
       201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case names its file after itself, so the check on disk below cannot be met by another
    // case's upload.
    auto res = Upload("name=" + Param(c.what + ".txt"), "x", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // The status is not enough: a refused upload must leave no file, and an accepted one must.
    EXPECT_EQ(fs::exists(Uploads() + "/" + c.what + ".txt"), c.status == 201);
  }
}

TEST_F(UploadsTest, AnUploadedFileCanBeNamedInAQuestion) {
  Start();
  std::string path = Stored("name=" + Param("meeting notes.md"), "# Notes\nthe plan is to ship\n");
  // Without a stored path the question would name no file and the later checks would mean nothing.
  ASSERT_FALSE(path.empty());
  // The file name has a space, so the mention puts the path in quotes.
  testing::ChatAnswer a =
      testing::PostChat(server_->port(), "", {{"user", "@\"" + path + "\" what is the plan?"}});
  ASSERT_EQ(a.status, 200) << a.body;
  // A 200 alone would not show that the file was used; the answer must list sources.
  EXPECT_FALSE(a.sources.empty()) << "the uploaded file was not used; notices: " << a.notices;
  EXPECT_FALSE(a.has_notices) << a.notices;
}

}  // namespace
}  // namespace quirevo
