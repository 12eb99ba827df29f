/*
 * These tests cover which files a folder listing returns and what it reports as left out.
 * ListFiles walks the folder, applies the patterns of ignore_path.txt from the working directory
 * and an optional StoreExclusion, and records skipped entries in a FolderSkips, which
 * AddSkipNotices turns into messages for the user. Most tests build a small tree and compare the
 * complete sorted result, so an extra file fails them as surely as a missing one. The last ones
 * check the helpers behind the listing directly: secret names, the server's own files, pattern
 * loading and file extensions.
 */
#include "service/file_listing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server_process.h"
#include "service/store_exclusion.h"

namespace quirevo {
namespace {

namespace fs = std::filesystem;

// Runs ListFiles with the working directory (where ignore_path.txt lives) set to dir.
std::vector<std::string> ListIn(const std::string& cwd, const std::string& folder) {
  // The working directory belongs to the whole process, so it is put back before returning;
  // otherwise later tests would run inside a temporary directory that is gone.
  auto old = fs::current_path();
  fs::current_path(cwd);
  auto out = ListFiles(folder);
  fs::current_path(old);
  return out;
}

TEST(ListFiles, ByteOrderAllDepthsListableOnly) {
  testing::TempDir tmp;
  std::string root = tmp.path() + "/docs";
  for (const char* f : {"b.txt", "A.md", "a/x.txt", "Notes.TXT", "Report.PDF", "README",
                        "photo.png", "deep/er/z.csv", "icon.svg"}) {
    tmp.Write(std::string("docs/") + f, "x");
  }
  // Told by content: a text without a known name is listed, an archive and a program are not.
  tmp.Write("docs/archive.zip", std::string("PK\x03\x04", 4) + "data");
  // The explicit length of 8 keeps the final zero byte, which a plain C string would drop.
  tmp.Write("docs/tool", std::string("\x7F"
                                     "ELF\x02\x01\x01\0",
                                     8));
  tmp.Write("docs/empty", "");
  auto got = ListIn(tmp.path(), root);
  // The order is by bytes of the whole path, not folder by folder: capitals come before small
  // letters, and a/x.txt stands between Report.PDF and b.txt.
  std::vector<std::string> want = {
      root + "/A.md",          root + "/Notes.TXT", root + "/README",
      root + "/Report.PDF",    root + "/a/x.txt",   root + "/b.txt",
      root + "/deep/er/z.csv", root + "/icon.svg",  root + "/photo.png"};
  EXPECT_EQ(got, want);
  FolderSkips skipped;
  ListFiles(root, nullptr, &skipped);
  std::vector<Notice> notices;
  AddSkipNotices(root, skipped, notices);
  ASSERT_EQ(notices.size(), 1u);
  // All skipped kinds share one notice: the counts are given by kind, the names in a single list
  // after them.
  EXPECT_EQ(notices[0].reason,
            "skipped, not documents Quirevo can read: 1 archive, 1 binary file, 1 empty file "
            "(archive.zip, empty, tool)");
}

TEST(ListFiles, IgnoreRules) {
  testing::TempDir tmp;
  std::string root = tmp.path() + "/p";
  // "test*" is a real file name here, with the star in it, and testx.md is the file a wildcard
  // would also have caught.
  for (const char* f : {"node_modules/m.js", "src/node_modules/n.js", "a.log", "B.Log", "build",
                        "Build/b.txt", "keep.md", "test*", "testx.md", "logs.log/inner.txt"}) {
    tmp.Write(std::string("p/") + f, "x");
  }
  // Each line tries one rule. node_modules/ matches at any depth. *.LOG ignores case and the
  // trailing carriage return, and also drops the folder logs.log with its contents. build does not
  // match Build. test* is taken literally, so testx.md stays. /keep.md does not hide keep.md, and
  // "a # b" is not cut at the hash to become the pattern a.
  tmp.Write("ignore_path.txt",
            "  # note\nnode_modules/\n*.LOG\r\nbuild\na/b/\ntest*\n/keep.md\na # b\n");
  auto got = ListIn(tmp.path(), root);
  std::vector<std::string> want = {root + "/Build/b.txt", root + "/keep.md", root + "/testx.md"};
  EXPECT_EQ(got, want);

  // Patterns are also held against the name of the listed folder itself, so p/ empties the listing
  // of p.
  tmp.Write("ignore_path.txt", "p/\n");
  EXPECT_TRUE(ListIn(tmp.path(), root).empty()) << "the listed folder's own name matched";
}

TEST(ListFiles, FollowsNoLinkOutOfTheFolder) {
  testing::TempDir tmp;
  std::string secret = tmp.Write("outside/secret.txt", "x");
  tmp.Write("docs/a.txt", "x");
  tmp.Write("docs/sub/b.txt", "x");
  std::string docs = tmp.path() + "/docs";
  fs::create_directory_symlink(tmp.path() + "/outside", docs + "/link");
  fs::create_symlink(secret, docs + "/key.txt");
  fs::create_symlink(secret, docs + "/sub/key2.txt");
  // A link whose target does not exist is neither listed nor reported as leading outside.
  fs::create_symlink("/nonexistent/gone.txt", docs + "/dangling.txt");
  fs::create_symlink(tmp.path() + "/outside/secret.txt", docs + "/blob.bin");
  // Links inside the folder add nothing: their targets are listed under their own names.
  fs::create_symlink(docs + "/a.txt", docs + "/same.txt");
  // Following this link would lead back into docs again and again, so the walk must not enter it.
  fs::create_directory_symlink(docs, docs + "/sub/loop");
  fs::create_directory_symlink(docs, tmp.path() + "/docs-link");
  FolderSkips skipped;
  EXPECT_EQ(ListFiles(docs, nullptr, &skipped),
            (std::vector<std::string>{docs + "/a.txt", docs + "/sub/b.txt"}));
  // The names are relative to the listed folder and sorted. A linked folder is reported once, as
  // "link", without the files in it.
  EXPECT_EQ(skipped.outside_links,
            (std::vector<std::string>{"blob.bin", "key.txt", "link", "sub/key2.txt"}));
  EXPECT_TRUE(skipped.secrets.empty());
  // The named folder itself is followed when it is a link; the links inside it still are not.
  std::string via = tmp.path() + "/docs-link";
  EXPECT_EQ(ListFiles(via, nullptr, &skipped),
            (std::vector<std::string>{via + "/a.txt", via + "/sub/b.txt"}));
  // Still four and not eight: using the same FolderSkips for a second listing does not pile up
  // names from the first.
  EXPECT_EQ(skipped.outside_links.size(), 4u);
}

TEST(ListFiles, SkipsWhatCommonlyHoldsSecrets) {
  testing::TempDir tmp;
  std::string root = tmp.path() + "/repo";
  // environment.md, keys.md and my.env.txt resemble secret names but must stay listed, so the rule
  // cannot be a search for "env" or "key" anywhere in the name.
  for (const char* f : {".env.json", "CREDENTIALS.yaml", "id_rsa.txt", "id_ed25519.md",
                        ".ssh/config.txt", ".git/notes.txt", ".gnupg/trust.txt", "deep/.env",
                        "environment.md", "keys.md", "my.env.txt", "notes.md"}) {
    tmp.Write(std::string("repo/") + f, "x");
  }
  FolderSkips skipped;
  EXPECT_EQ(ListFiles(root, nullptr, &skipped),
            (std::vector<std::string>{root + "/environment.md", root + "/keys.md",
                                      root + "/my.env.txt", root + "/notes.md"}));
  // Reported when they would have been read: folders and listable files (".env" is text).
  EXPECT_EQ(skipped.secrets,
            (std::vector<std::string>{".env.json", ".git/", ".gnupg/", ".ssh/", "CREDENTIALS.yaml",
                                      "deep/.env", "id_ed25519.md", "id_rsa.txt"}));
  // Named directly, a secret folder is listed: the user asked for it.
  EXPECT_EQ(ListFiles(root + "/.ssh"), std::vector<std::string>{root + "/.ssh/config.txt"});
}

TEST(IsSecretName, KnownCredentialNames) {
  // Case is ignored. Some names match by their beginning, so id_rsa_notes counts as secret, and
  // others by their extension, so server.pem counts but pem.txt does not. .env must start the
  // name, which leaves my.env out, and .git does not cover .github.
  const std::pair<const char*, bool> cases[] = {
      {".env", true},         {".env.local", true},   {".ENV.production", true},
      {"server.pem", true},   {"tls.KEY", true},      {"id_rsa", true},
      {"id_rsa.pub", true},   {"id_ed25519", true},   {".ssh", true},
      {".gnupg", true},       {".git", true},         {".netrc", true},
      {".npmrc", true},       {"credentials", true},  {"credentials.json", true},
      {"environment", false}, {"keys.md", false},     {"key.txt", false},
      {"my.env", false},      {"pem.txt", false},     {".github", false},
      {"git", false},         {"id_rsa_notes", true}, {"readme.md", false},
      {"secrets.yaml", true}, {"Secrets.json", true}, {"secret-notes.md", false},
  };
  for (const auto& [name, secret] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(IsSecretName(name), secret);
  }
}

TEST(AddSkipNotices, OneNoticePerKindWithAtMostTwentyNames) {
  FolderSkips skipped;
  // Of 23 names the notice shows l0 to l19 and counts the other 3. Ending at l19 also shows that
  // the given order is kept, since sorted by bytes the twentieth name would be l6.txt.
  for (int i = 0; i < 23; ++i) skipped.outside_links.push_back("l" + std::to_string(i) + ".txt");
  skipped.secrets = {".env.json", ".git/"};
  std::vector<Notice> notices;
  AddSkipNotices("/f", skipped, notices);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].path, "/f");
  EXPECT_TRUE(notices[0].reason.starts_with(
      "links leading outside the folder, not followed: l0.txt, l1.txt, "));
  EXPECT_TRUE(notices[0].reason.ends_with("l19.txt and 3 more")) << notices[0].reason;
  EXPECT_EQ(notices[1].reason,
            "skipped, may hold secrets (name one directly to use it): .env.json, .git/");
  notices.clear();
  // With nothing skipped no notice is added, so the user sees no empty message.
  AddSkipNotices("/f", FolderSkips{}, notices);
  EXPECT_TRUE(notices.empty());
}

TEST(ListFiles, LeavesOutTheDataDirectory) {
  testing::TempDir tmp;
  tmp.Write("work/a.md", "x");
  tmp.Write("work/data/files/ab/chunks.json", "{}");
  tmp.Write("work/data/files.json", "{}");
  tmp.Write("work/sub/data/b.md", "x");  // another folder that happens to be called data
  std::string work = tmp.path() + "/work";
  fs::create_directory_symlink(work, tmp.path() + "/work-link");
  // The exclusion is built from the store, so it knows the data directory by its path work/data
  // and not by the name "data"; sub/data is an ordinary folder and stays listed.
  Store store(work + "/data");
  StoreExclusion exclusion(store);
  struct Case {
    std::string folder;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {work, {work + "/a.md", work + "/sub/data/b.md"}},
      // Reached under another spelling, the data directory is known by its identity.
      {tmp.path() + "/work-link",
       {tmp.path() + "/work-link/a.md", tmp.path() + "/work-link/sub/data/b.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto old = fs::current_path();
    // Moving to the temporary directory keeps an ignore_path.txt in the runner's own directory
    // from changing the result. ListIn cannot be used here because it passes no exclusion.
    fs::current_path(tmp.path());
    auto got = ListFiles(c.folder, &exclusion);
    fs::current_path(old);
    EXPECT_EQ(got, c.want);
  }
  // The four are a.md, sub/data/b.md and the two JSON files in the data directory.
  EXPECT_EQ(ListIn(tmp.path(), work).size(), 4u) << "without an exclusion everything is listed";
}

TEST(StoreExclusion, RefusesTheServersOwnFiles) {
  testing::TempDir tmp;
  std::string data = tmp.path() + "/data";
  std::string registry = tmp.Write("data/files.json", "{}");
  std::string user = tmp.Write("docs/a.md", "x");
  // Both this file and yarn.lock end in .lock, but only this one is refused, so the ending alone
  // does not decide.
  std::string lock = tmp.Write("docs/a.md.lock", "quirevo-flock\n");
  std::string yarn = tmp.Write("docs/yarn.lock", "# yarn lockfile v1\n");
  std::string temp = tmp.Write("docs/a.md.tmp-42-7", "{}");
  fs::create_directory_symlink(data, tmp.path() + "/docs/store");
  // The ".." and the trailing slash give the data directory an unusual spelling, which must still
  // match the plain paths in the table.
  Store store(tmp.path() + "/docs/../data/");
  StoreExclusion exclusion(store);
  struct Case {
    std::string path;
    std::string want;
  };
  // data-old begins with the same characters as data but is another folder, so comparing path
  // strings by prefix would refuse too much. docs/store reaches the data directory through a link
  // and is refused all the same. In the temporary names, digits follow ".tmp-"; with an x there
  // the name is not taken for one.
  const Case cases[] = {
      {data, "inside the data directory"},
      {registry, "inside the data directory"},
      {tmp.path() + "/docs/store/files.json", "inside the data directory"},
      {tmp.path() + "/data-old", ""},
      {user, ""},
      {lock, "a lock file of the index"},
      {yarn, ""},
      {temp, "a temporary file of the index"},
      {tmp.path() + "/docs/a.md.tmp-x-7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(exclusion.RefusalReason(c.path), c.want);
  }
}

TEST(LoadIgnorePatterns, MissingFileAndTrimming) {
  testing::TempDir tmp;
  // A missing pattern file means that nothing is ignored; it is not an error.
  EXPECT_TRUE(loadIgnorePatterns(tmp.path() + "/none.txt").empty());
  // Comments and blank lines vanish, and spaces, tabs and the carriage return are trimmed from
  // both ends, but the slash of "b/" stays because it is part of the pattern.
  std::string f = tmp.Write("i.txt", " a \n#c\n\n\tb/\r\n");
  EXPECT_EQ(loadIgnorePatterns(f), (std::vector<std::string>{"a", "b/"}));
}

TEST(ExtensionTests, PlainTextAndDocuments) {
  EXPECT_TRUE(IsPlainTextFile("data.CSV"));
  EXPECT_TRUE(IsPlainTextFile("x.h"));
  EXPECT_FALSE(IsPlainTextFile("x.pdf"));
  EXPECT_FALSE(IsPlainTextFile("Makefile"));
  // The dot belongs to the folder docs.old, so the file itself has no extension.
  EXPECT_FALSE(IsPlainTextFile("C:\\docs.old\\readme"));
  EXPECT_TRUE(IsDocumentFile("a.PPTX"));
  EXPECT_TRUE(IsDocumentFile("a.doc"));
  EXPECT_FALSE(IsDocumentFile("a.txt"));
  // Images are read by OCR.
  for (const char* image :
       {"scan.png", "p.JPG", "p.jpeg", "fax.tif", "fax.TIFF", "b.bmp", "w.webp"}) {
    EXPECT_TRUE(IsDocumentFile(image)) << image;
  }
  // An SVG is not among the images read by OCR, although the listing test above does return
  // icon.svg.
  EXPECT_FALSE(IsDocumentFile("logo.svg"));
}

}  // namespace
}  // namespace quirevo
