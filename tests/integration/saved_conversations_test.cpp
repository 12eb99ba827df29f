// The chat page's conversations kept by the real server: saved, listed, searched, renamed,
// exported and deleted over /api/conversations, under the API's access rules.
#include "store/saved_conversations.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>

#include "server_process.h"
#include "server_test.h"
#include "store/chat_files.h"
#include "util/json.h"

namespace quirevo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives /api/conversations of a real server process over HTTP and checks both the replies and
// what lies in the data directory afterwards. The tests send their requests through Send, with
// Save and Listed as short forms for storing a document and reading the list. Within a test the
// order of calls matters: a save or rename moves its conversation to the front of the list, and
// later expectations build on earlier requests. The expiry test instead fills the store directly,
// before the server runs, so that it can age the folders first.
class SavedConversationsTest : public testing::ServerTest {
 protected:
  // Opens a new client for each call, so no connection or header carries over between requests.
  // The result holds no response when the connection fails.
  httplib::Result Send(const std::string& method, const std::string& path,
                       const std::string& body = "", httplib::Headers headers = {},
                       const std::string& type = "application/json") {
    httplib::Client cli("127.0.0.1", server_->port());
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    // PUT and POST carry a Content-Type even when the body is empty, so the server can judge the
    // type; a GET or DELETE without a body is sent without one.
    if (!body.empty() || method == "PUT" || method == "POST") {
      req.body = body;
      req.set_header("Content-Type", type);
    }
    return cli.send(req);
  }
  // The id goes into the path as it is, so it has to be plain URL text such as c-trip.
  httplib::Result Save(const std::string& id, const Json& doc) {
    return Send("PUT", "/api/conversations/" + id + "/document", WriteJSON(doc));
  }
  // The ids the list gives for the query, in its order.
  std::vector<std::string> Listed(const std::string& query = "") {
    std::string path = "/api/conversations";
    // An empty query leaves q out altogether, while a query of two blanks is still sent, encoded,
    // and so tests how the server treats a blank search.
    if (!query.empty()) path += "?q=" + httplib::detail::encode_query_param(query);
    auto res = Send("GET", path);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_EQ(res->status, 200) << res->body;
    std::vector<std::string> ids;
    Json body = Json::parse(res->body);
    for (const Json& c : body["conversations"]) ids.push_back(c["id"]);
    return ids;
  }
};

// The steps build on each other: c-trip is saved last and leads the list, the rename then puts
// c-budget in front, and the delete at the end leaves c-budget alone.
TEST_F(SavedConversationsTest, SavesListsSearchesRenamesExportsAndDeletes) {
  Start();
  // Fields the server does not know (answer versions, settings) travel unchanged.
  const Json budget = Json::parse(R"({"id":"c-budget","title":"Budget plan","model":"m1",
      "temperature":0.3,"messages":[{"role":"user","content":"Numbers for 2026?"},
      {"role":"assistant","content":"Here","versions":[{"content":"Old"}],
       "sources":[{"path":"/d/a.md","start_byte":0,"end_byte":4}]}]})");
  const Json trip = Json::parse(
      R"({"id":"c-trip","title":"Trip","messages":[{"role":"user","content":"Hotels in Lisbon"}]})");
  ASSERT_EQ(Save("c-budget", budget)->status, 200);
  auto saved = Save("c-trip", trip);
  ASSERT_EQ(saved->status, 200);
  EXPECT_EQ(Json::parse(saved->body)["title"], "Trip");
  EXPECT_TRUE(fs::exists(data_ + "/chats/c-trip/conversation.json"));

  EXPECT_EQ(Listed(), (std::vector<std::string>{"c-trip", "c-budget"})) << "newest first";
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // A search ignores case, needs all of its words in the same conversation and looks at titles and
  // messages. "BUDGET 2026" takes one word from the title and one from a message of c-budget;
  // "plan lisbon" finds nothing because its words are in different conversations. Blanks alone
  // filter nothing.
  const Case searches[] = {
      {"lisbon", {"c-trip"}}, {"BUDGET 2026", {"c-budget"}},  {"plan lisbon", {}},
      {"here", {"c-budget"}}, {"  ", {"c-trip", "c-budget"}},
  };
  for (const Case& c : searches) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Listed(c.query), c.want);
  }

  auto doc = Send("GET", "/api/conversations/c-budget/document");
  ASSERT_EQ(doc->status, 200);
  // Comparing the whole document catches a server that drops or rewrites temperature, versions or
  // sources.
  EXPECT_EQ(Json::parse(doc->body)["conversation"], budget);

  // The blanks around the new title must be trimmed, and the title has to change in two places,
  // the entry and the document inside it, or the two would disagree.
  auto renamed = Send("POST", "/api/conversations/c-budget/rename", R"({"title":" Costs "})");
  ASSERT_EQ(renamed->status, 200);
  // The rename counts as a change, so c-budget passes c-trip although it was saved earlier.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"c-budget", "c-trip"}));
  Json after = Json::parse(Send("GET", "/api/conversations/c-budget/document")->body);
  EXPECT_EQ(after["title"], "Costs");
  EXPECT_EQ(after["conversation"]["title"], "Costs");
  EXPECT_EQ(after["conversation"]["messages"], budget["messages"]);

  auto one = Send("GET", "/api/conversations/c-trip/export");
  ASSERT_EQ(one->status, 200);
  EXPECT_EQ(one->get_header_value("Content-Disposition"),
            "attachment; filename=\"conversation-c-trip.json\"");
  EXPECT_EQ(Json::parse(one->body)["conversation"], trip);
  auto all = Send("GET", "/api/conversations?export=1");
  ASSERT_EQ(all->status, 200);
  Json exported = Json::parse(all->body);
  EXPECT_EQ(exported["format"], "quirevo-conversations");
  ASSERT_EQ(exported["conversations"].size(), 2u);
  // The export has the list's order: since the rename c-budget is at 0 and c-trip at 1.
  EXPECT_EQ(exported["conversations"][1]["conversation"], trip);

  EXPECT_EQ(Send("DELETE", "/api/conversations/c-trip")->status, 200);
  EXPECT_FALSE(fs::exists(data_ + "/chats/c-trip"));
  EXPECT_EQ(Send("GET", "/api/conversations/c-trip/document")->status, 404);
  // A repeated delete is answered like one for an unknown id, since the first removed the whole
  // folder.
  EXPECT_EQ(Send("DELETE", "/api/conversations/c-trip")->status, 404);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"c-budget"}));
}

TEST_F(SavedConversationsTest, RefusesWhatItCannotKeep) {
  Start({{"CONVERSATION_MAX_BYTES", "1000"}});
  // This conversation has to exist for the rename cases below: with an unknown id they would give
  // 404 and say nothing about the title check.
  ASSERT_EQ(Save("kept", Json{{"title", "t"}, {"messages", Json::array()}})->status, 200);
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string type;
    int status;
  };
  // Valid JSON whose content alone, 1200 letters, is over the limit of 1000 bytes, so the size is
  // the sole reason to refuse it.
  const std::string big =
      R"({"messages":[{"role":"user","content":")" + std::string(1200, 'x') + R"("}]})";
  // Covers ids that cannot name a folder ("con" is a reserved device name on Windows), documents
  // refused for size, shape, syntax or type, the id x that is never saved, and methods a path does
  // not take.
  const Case cases[] = {
      {"PUT", "/api/conversations/a%5Cb/document", "{}", "application/json", 400},
      {"PUT", "/api/conversations/a%2Fb/document", "{}", "application/json", 400},
      // Decoded, these leave the conversations' folder: the server sends them to the cleaned
      // path, where nothing is saved.
      {"PUT", "/api/conversations/..%2F..%2Fescape/document", "{}", "application/json", 301},
      {"PUT", "/api/conversations/%2e%2e/document", "{}", "application/json", 301},
      {"GET", "/api/conversations/con/document", "", "", 400},
      {"DELETE", "/api/conversations/a%5Cb", "", "", 400},
      {"PUT", "/api/conversations/x/document", big, "application/json", 413},
      {"PUT", "/api/conversations/x/document", "[1,2]", "application/json", 400},
      {"PUT", "/api/conversations/x/document", "{\"a\":", "application/json", 400},
      {"PUT", "/api/conversations/x/document", "{}", "text/plain", 415},
      {"GET", "/api/conversations/x/document", "", "", 404},
      {"POST", "/api/conversations/x/rename", R"({"title":"t"})", "application/json", 404},
      {"POST", "/api/conversations/kept/rename", R"({"title":"  "})", "application/json", 400},
      {"POST", "/api/conversations/kept/rename", R"({"name":"t"})", "application/json", 400},
      {"POST", "/api/conversations", "{}", "application/json", 405},
      {"POST", "/api/conversations/kept/document", "{}", "application/json", 405},
  };
  for (const Case& c : cases) {
    // The body is cut to 40 characters to keep the oversized document out of the failure message.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 40));
    // The client does not follow redirects by default, so a 301 is seen here as the status itself.
    auto res = Send(c.method, c.path, c.body, {}, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
  }
  // Nothing was written outside the conversations' folders, nor for the refused documents.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(data_)) entries.push_back(e.path().filename());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::ranges::sort(entries);
  EXPECT_EQ(entries, (std::vector<std::string>{"chats", "locks"}));
  EXPECT_FALSE(fs::exists(data_ + "/chats/x"));
  EXPECT_EQ(Json::parse(Send("GET", "/api/conversations/kept/document")->body)["title"], "t");
}

// The routes are ordered so that each can succeed with the right headers: the PUT creates c1 and
// the DELETE comes last. This also shows that a refusal has no effect: had a refused DELETE
// removed c1, the permitted one after it would get 404 instead of 200.
TEST_F(SavedConversationsTest, FollowsTheApiAccessRules) {
  const std::string token = "conv-token-5d1e";
  Start({{"QUIREVO_API_TOKEN", token}});
  const httplib::Headers bearer = {{"Authorization", "Bearer " + token}};
  // Carries the valid token, so a 403 can come from the origin alone.
  const httplib::Headers foreign = {{"Authorization", "Bearer " + token},
                                    {"Origin", "http://evil.example"}};
  const httplib::Headers own = {{"Authorization", "Bearer " + token}, {"Origin", server_->url()}};
  struct Case {
    std::string method;
    std::string path;
    std::string body;
  };
  const Case routes[] = {
      {"GET", "/api/conversations", ""},
      {"PUT", "/api/conversations/c1/document", R"({"title":"t"})"},
      {"GET", "/api/conversations/c1/document", ""},
      {"POST", "/api/conversations/c1/rename", R"({"title":"u"})"},
      {"GET", "/api/conversations/c1/export", ""},
      {"DELETE", "/api/conversations/c1", ""},
  };
  for (const Case& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(Send(r.method, r.path, r.body)->status, 401);
    EXPECT_EQ(Send(r.method, r.path, r.body, foreign)->status, 403);
    EXPECT_EQ(Send(r.method, r.path, r.body, own)->status, 200);
  }
  EXPECT_FALSE(fs::exists(data_ + "/chats/c1"));
  // A page of an allowed origin may ask before it saves or deletes.
  auto pre = Send("OPTIONS", "/api/conversations/c1/document", "", {{"Origin", server_->url()}});
  // The request has no token, as browsers send none with a preflight; asking for one here would
  // block the page's own saves.
  EXPECT_EQ(pre->status, 204);
  EXPECT_NE(pre->get_header_value("Access-Control-Allow-Methods").find("PUT"), std::string::npos);
  // Without an Origin header, as a client other than a browser sends it, the token is enough.
  EXPECT_EQ(Send("GET", "/api/conversations", "", bearer)->status, 200);
}

// A saved conversation is the user's history: the expiry of unused conversations keeps it,
// while an unused conversation that only has a files list goes.
TEST_F(SavedConversationsTest, SavedConversationsOutliveTheExpiry) {
  DataPaths paths = NewDataPaths(data_);
  ASSERT_TRUE(
      SaveConversation(paths, "kept", Json{{"title", "Mine"}, {"messages", Json::array()}}));
  // Both conversations get a files list, so the saved document is the one thing that sets them
  // apart.
  ASSERT_TRUE(AddFileToChat(paths, "kept", "/docs/a.md"));
  ASSERT_TRUE(AddFileToChat(paths, "unused", "/docs/a.md"));
  // Access and modification time, both two days back and so past the limit of one day. They are
  // set after the last write, because creating a file in a folder would make its modification time
  // current again.
  const timespec two_days_ago[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
  for (const char* id : {"kept", "unused"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (data_ + "/chats/" + id).c_str(), two_days_ago, 0), 0);
  }
  Start({{"CONVERSATION_DAYS", "1"}});
  // The count matters: if the expiry took the saved conversation too, it would be 2.
  EXPECT_TRUE(server_->WaitForLog("removed 1 conversations unused for 1 days", 5s))
      << server_->Stderr();
  EXPECT_FALSE(fs::exists(data_ + "/chats/unused"));
  auto doc = Send("GET", "/api/conversations/kept/document");
  ASSERT_EQ(doc->status, 200);
  EXPECT_EQ(Json::parse(doc->body)["title"], "Mine");
  EXPECT_TRUE(fs::exists(data_ + "/chats/kept/chat-files.json"));
}

}  // namespace
}  // namespace quirevo
