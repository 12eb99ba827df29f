// The real quirevo binary against the fake upstream, over HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <future>
#include <regex>

#include "fake_upstream.h"
#include "raw_client.h"
#include "server_process.h"
#include "util/json.h"

namespace quirevo {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::RawClient;
using testing::ScriptedReply;
using testing::ServerProcess;
using testing::TempDir;

// Starts the server as a real process and sends it HTTP requests, while a fake upstream in the
// test's own process answers from scripts and records what reached it. Most checks therefore look
// at both sides: what the client got back, and the exact body or count of requests that went
// upstream. Send, ChatBody and Events carry the ordinary traffic, and raw sockets are used where
// the test must control or time single bytes. Scripts are set on the upstream before the request
// that needs them. This key is what the fixture hands the server, and the same text is searched
// for later in logs and answers.
constexpr const char* kKey = "sk-test-secret-0123456789";

// One answer as a test sees it. When the request itself fails, status stays 0, which no HTTP
// answer has. Each entry of pieces pairs a run of body bytes with the moment it arrived, so a test
// can compare arrival times with the upstream's send times.
struct Reply {
  int status = 0;
  httplib::Headers headers;
  std::string body;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> pieces;
};

// Makes a new client, and so a new connection, for each call, which lets several threads call it
// at once. It blocks until the whole answer has been read. A transport failure is reported as a
// non-fatal test failure, and the caller gets a Reply with status 0 plus whatever part of the body
// had arrived.
Reply Send(const ServerProcess& server, const std::string& method, const std::string& path,
           const std::string& body = "", httplib::Headers headers = {},
           const std::string& content_type = "application/json") {
  httplib::Client cli("127.0.0.1", server.port());
  // The limit has to stay well above the scripted delays, such as the 1500 ms ones, or a slow
  // upstream would show up as a client failure.
  cli.set_read_timeout(60, 0);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = std::move(headers);
  // A POST gets its body and Content-Type even when the body is empty; other methods get them only
  // when there is something to send.
  if (!body.empty() || method == "POST") {
    req.body = body;
    req.set_header("Content-Type", content_type);
  }
  Reply out;
  // The receiver is called as data comes in, which is what makes the timestamps mean something:
  // reading the finished body instead would give one time for the whole stream. Returning false
  // here would abort the request.
  req.content_receiver = [&out](const char* data, size_t n, uint64_t, uint64_t) {
    out.pieces.emplace_back(std::chrono::steady_clock::now(), std::string(data, n));
    out.body.append(data, n);
    return true;
  };
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  if (!cli.send(req, res, err)) {
    ADD_FAILURE() << "request failed: " << httplib::to_string(err);
    return out;
  }
  out.status = res.status;
  out.headers = res.headers;
  // Falls back to the body httplib stored itself when nothing went through the receiver.
  if (out.body.empty()) out.body = res.body;
  return out;
}

// Gives "" for a header that is absent, so comparing with "" cannot tell absent from empty. When a
// header was sent more than once only one value comes back; a test that cares about duplicates has
// to count them in headers.
std::string Header(const Reply& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// The content goes through JSONString, which supplies the quotes and escapes, while extra is
// pasted in unchanged before the closing brace. It must therefore be empty or start with a comma:
// passing ,"seed":7 yields an object that ends in "seed":7}.
std::string ChatBody(bool stream, const std::string& content, const std::string& extra = "") {
  return std::string(R"({"model":"client-model","stream":)") + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":)" + JSONString(content) + "}]" + extra + "}";
}

// Cuts a stream at its blank lines and returns the events without them. For "data: a\n\ndata:
// b\n\n" it returns two events and pos ends at 18, the size of the body. Text after the last blank
// line is not returned, but it fails the size check, so a stream cut inside an event is noticed.
std::vector<std::string> Events(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    out.push_back(body.substr(pos, end - pos));
    pos = end + 2;
  }
  EXPECT_EQ(pos, body.size()) << "stream does not end with a complete event";
  return out;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Holds one upstream, one temporary folder and at most one server for a test. The server is not
// started by SetUp, because tests first choose its environment and often script the upstream; each
// calls StartServer when it is ready.
class ServerTest : public ::testing::Test {
 protected:
  void StartServer(std::map<std::string, std::string> env = {}) {
    // emplace leaves an entry that is already there, so a test can pass its own DEEPSEEK_API_KEY
    // and have it kept.
    env.emplace("DEEPSEEK_API_KEY", kKey);
    // The new object is built before the assignment destroys the old one. A test that starts a
    // second server in the same folder has to reset server_ first.
    server_ = testing::ServerAgainst(dir_, upstream_.base_url(), std::move(env));
    // A fatal assertion in a helper leaves only the helper, so the log is printed here, where the
    // reason for a failed start is still at hand.
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
  }
  // Runs after every fixture test and so turns each of them into a check that the key stays out of
  // the log. The server is stopped first, so that the search covers what it wrote while shutting
  // down. Servers that a test creates on its own are not covered.
  void TearDown() override {
    if (server_) {
      server_->Stop();
      EXPECT_EQ(server_->Stderr().find(kKey), std::string::npos) << "the API key reached the log";
    }
  }

  // Members are destroyed in reverse order: the server goes first, then the upstream it talks to,
  // then the folder it runs from. Reordering them would take the upstream or the files away from a
  // live process.
  TempDir dir_;
  FakeUpstream upstream_;
  std::unique_ptr<ServerProcess> server_;
};

// Compares stdout as a whole, so the banner must be the only thing written there, and the refusal
// must go to stderr. The process has to start, print and then exit with 1 by itself within ten
// seconds.
TEST(Startup, BannerThenRefusalWithoutKey) {
  TempDir dir;
  ServerProcess server({{"DEEPSEEK_API_KEY", ""}}, dir.path());
  ASSERT_TRUE(server.Start(false));
  EXPECT_EQ(server.WaitExit(10s), 1);
  EXPECT_EQ(server.Stdout(),
            "======================================================\n  Quirevo Server\n"
            "======================================================\n\n");
  // The timestamp is matched by its shape because its digits change from run to run.
  EXPECT_TRUE(std::regex_search(
      server.Stderr(),
      std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d DEEPSEEK_API_KEY is required\n$)")))
      << server.Stderr();
}

TEST(Startup, UnusablePortIsFatal) {
  TempDir dir;
  // A key is given so that startup gets past the key check and reaches the port. The port stays
  // text in the start message, which is why "abc" appears there before the failure that follows.
  ServerProcess server({{"DEEPSEEK_API_KEY", "k"}, {"PORT", "abc"}}, dir.path());
  ASSERT_TRUE(server.Start(false));
  EXPECT_EQ(server.WaitExit(10s), 1);
  EXPECT_NE(server.Stderr().find("quirevo server starting on 127.0.0.1:abc"), std::string::npos);
  EXPECT_NE(server.Stderr().find("unknown port"), std::string::npos) << server.Stderr();
}

// Checks the model list under both of its paths and four methods, the preflight answer, the
// request log, and then the paths that must answer JSON errors.
TEST_F(ServerTest, ModelsAndPreflight) {
  StartServer();
  const std::string want =
      "{\"object\":\"list\",\"data\":[{\"id\":\"deepseek-v4-flash\",\"object\":\"model\","
      "\"owned_by\":\"quirevo\"}]}\n";
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    // GET takes the /v1 path with a query, the other methods the short path, so the loop covers
    // both spellings. The Origin is the server's own URL, and the answer is expected to echo it.
    Reply r = Send(*server_, method, method == std::string("GET") ? "/v1/models?x=1" : "/models",
                   "", {{"Origin", server_->url()}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(Header(r, "Content-Type"), "application/json");
    EXPECT_EQ(Header(r, "Access-Control-Allow-Origin"), server_->url());
  }
  Reply pre = Send(*server_, "OPTIONS", "/v1/chat/completions");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(Header(pre, "Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(Header(pre, "Access-Control-Allow-Headers"),
            "Content-Type, Authorization, X-Conversation-Id");
  // Counts chat requests only. Model list requests have their own counter, as the test of upstream
  // models shows with one of those and none of these.
  EXPECT_EQ(upstream_.RequestCount(), 0u);

  std::string log = server_->Stderr();
  // The request was sent with ?x=1, yet " from" must follow the path directly, so the query has to
  // be left out of the log.
  EXPECT_NE(log.find("[REQUEST] GET /v1/models from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(CountOf(log, "[REQUEST] OPTIONS /v1/chat/completions from 127.0.0.1:"), 1);

  // Paths of the API that do not exist answer JSON, never the chat page.
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  // An unknown id and the empty id after a trailing slash both give model_not_found, while an
  // unknown endpoint gives not_found with its method and path in the message. Outside /v1 the code
  // is null and the message names nothing.
  const Case cases[] = {
      {"GET", "/v1/models/deepseek-v4-flash", 200,
       R"({"id":"deepseek-v4-flash","object":"model","owned_by":"quirevo"})"},
      {"GET", "/v1/models/gpt-4o", 404,
       R"({"error":{"message":"The model 'gpt-4o' does not exist",)"
       R"("type":"invalid_request_error","code":"model_not_found"}})"},
      {"GET", "/v1/models/", 404,
       R"({"error":{"message":"The model '' does not exist",)"
       R"("type":"invalid_request_error","code":"model_not_found"}})"},
      {"POST", "/v1/embeddings", 404,
       R"({"error":{"message":"no such endpoint: POST /v1/embeddings",)"
       R"("type":"invalid_request_error","code":"not_found"}})"},
      {"POST", "/v1/responses", 404,
       R"({"error":{"message":"no such endpoint: POST /v1/responses",)"
       R"("type":"invalid_request_error","code":"not_found"}})"},
      {"GET", "/api/nothing", 404,
       R"({"error":{"message":"no such endpoint","type":"invalid_request_error","code":null}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = Send(*server_, c.method, c.path, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status);
    // The table leaves out the newline that ends each JSON answer, so it is added here.
    EXPECT_EQ(r.body, c.body + "\n");
    EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  }
}

TEST_F(ServerTest, ConfiguredModelIsListedAndUsedOnBothPaths) {
  StartServer({{"MODEL", "llama3.2"}});
  Reply list = Send(*server_, "GET", "/v1/models");
  EXPECT_EQ(Json::parse(list.body)["data"][0]["id"], "llama3.2");
  EXPECT_EQ(Send(*server_, "GET", "/v1/models/llama3.2").status, 200);
  // The built-in default name is no longer listed once MODEL is set, although the chat endpoint
  // still accepts it, as the cases below show.
  EXPECT_EQ(Send(*server_, "GET", "/v1/models/deepseek-v4-flash").status, 404);

  struct Case {
    std::string model_field;  // as written in the request body
    bool stream;
    std::string want;
  };
  // A missing model, an empty one, the configured one and the default name deepseek-v4-flash all
  // go upstream as the configured model. Any other name, such as qwen2.5, is passed on as the
  // client wrote it. The stream flag varies so that both answer paths are covered.
  const Case cases[] = {
      {"", true, "llama3.2"},
      {R"("model":"",)", false, "llama3.2"},
      {R"("model":"llama3.2",)", true, "llama3.2"},
      {R"("model":"deepseek-v4-flash",)", false, "llama3.2"},
      {R"("model":"qwen2.5",)", true, "qwen2.5"},
      {R"("model":"qwen2.5",)", false, "qwen2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_field + (c.stream ? " stream" : " whole"));
    // Clears the recorded requests, so that the count of 1 and index 0 below refer to this case
    // alone.
    upstream_.Reset();
    std::string body = "{" + c.model_field + R"("stream":)" + (c.stream ? "true" : "false") +
                       R"(,"messages":[{"role":"user","content":"hi"}]})";
    Reply r = Send(*server_, "POST", "/v1/chat/completions", body);
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(upstream_.RequestCount(), 1u);
    EXPECT_EQ(upstream_.Requests()[0].model(), c.want);
  }
}

// The list names the configured model first, then what the upstream lists (each id once), and
// the upstream is asked once however often the list is read within a minute.
TEST_F(ServerTest, UpstreamModelsFollowTheConfiguredOne) {
  // One list holds each odd entry: qwen2.5 twice, an id that is a number, an empty id, and
  // llama3.2, which is also the configured model. It is set before the server starts, so there is
  // no moment at which the server could fetch a different list.
  upstream_.SetModelList(200, R"({"object":"list","data":[{"id":"qwen2.5","owned_by":"library"},)"
                              R"({"id":"llama3.2"},{"id":"qwen2.5"},{"id":7},{"id":""},)"
                              R"({"id":"org/mistral-7b","created":1}]})");
  StartServer({{"MODEL", "llama3.2"}});
  // The configured model keeps "quirevo" as its owner even though the upstream lists it too. An
  // owner given by the upstream is kept, a missing one becomes "upstream", and other fields such
  // as created are dropped.
  const std::string want =
      R"({"object":"list","data":[{"id":"llama3.2","object":"model","owned_by":"quirevo"},)"
      R"({"id":"qwen2.5","object":"model","owned_by":"library"},)"
      R"({"id":"org/mistral-7b","object":"model","owned_by":"upstream"}]})"
      "\n";
  EXPECT_EQ(Send(*server_, "GET", "/v1/models").body, want);
  // What the upstream lists later is not seen within the minute.
  upstream_.SetModelList(200, R"({"data":[{"id":"other"}]})");
  EXPECT_EQ(Send(*server_, "POST", "/models", "{}").body, want);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The id is everything after /v1/models/, slashes included, so org/mistral-7b is found as one
  // model. The id "other" gives 404 because lookups use the same remembered list, fetched before
  // the upstream changed.
  const Case cases[] = {
      {"/v1/models/org/mistral-7b", 200,
       R"({"id":"org/mistral-7b","object":"model","owned_by":"upstream"})"},
      {"/v1/models/llama3.2", 200, R"({"id":"llama3.2","object":"model","owned_by":"quirevo"})"},
      {"/v1/models/other", 404,
       R"({"error":{"message":"The model 'other' does not exist",)"
       R"("type":"invalid_request_error","code":"model_not_found"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Send(*server_, "GET", c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
  }
  // Two reads of the list and three lookups of a single model shared one fetch.
  EXPECT_EQ(upstream_.ModelListRequests(), 1u);
  EXPECT_EQ(upstream_.RequestCount(), 0u);
}

// An upstream that cannot list its models leaves the configured one, and is not asked again at
// every read of the list.
TEST_F(ServerTest, UnusableUpstreamListLeavesTheConfiguredModel) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string logged;  // "" when nothing failed
  };
  // The empty list is a proper answer and has no log text to look for; the other three are
  // failures with different causes. For "not JSON" only the start of the message is compared.
  const Case cases[] = {
      {"refused", 500, R"({"error":{"message":"boom"}})", "status 500"},
      {"empty", 200, R"({"object":"list","data":[]})", ""},
      {"not a list", 200, R"({"models":["a"]})", "decode model list: no \"data\" array"},
      {"not JSON", 200, "<html>", "decode model list: "},
  };
  const std::string want = R"({"object":"list","data":[{"id":"deepseek-v4-flash","object":"model",)"
                           R"("owned_by":"quirevo"}]})"
                           "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.SetModelList(c.status, c.body);
    // The counter runs on through the loop, so each pass takes its own starting value and checks
    // the difference.
    size_t asked = upstream_.ModelListRequests();
    server_.reset();  // its copy of the binary is replaced by the next start
    StartServer();
    EXPECT_EQ(Send(*server_, "GET", "/v1/models").body, want);
    EXPECT_EQ(Send(*server_, "GET", "/v1/models").body, want);
    EXPECT_EQ(Send(*server_, "GET", "/v1/models/deepseek-v4-flash").status, 200);
    // Three reads led to one upstream request, so a failed fetch has to be remembered just like a
    // good one.
    EXPECT_EQ(upstream_.ModelListRequests() - asked, 1u);
    if (!c.logged.empty()) {
      // Waits for the common start of the message before looking for the detail, since the answer
      // may reach the test before the log line does.
      EXPECT_TRUE(server_->WaitForLog("list upstream models: ", 2s)) << server_->Stderr();
      EXPECT_NE(server_->Stderr().find(c.logged), std::string::npos) << server_->Stderr();
    }
  }
}

// An empty key stops the server when no base URL is given, but here the base URL points at this
// machine and startup must succeed. Requests then carry no Authorization header at all, rather
// than one with an empty key.
TEST(Startup, LocalUpstreamNeedsNoKey) {
  FakeUpstream upstream;
  TempDir dir;
  auto server = testing::ServerAgainst(dir, upstream.base_url(),
                                       {{"DEEPSEEK_API_KEY", ""}, {"MODEL", "local"}});
  ASSERT_TRUE(server->Start()) << server->Stderr();
  Reply r = Send(*server, "POST", "/v1/chat/completions", ChatBody(false, "hi"));
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(upstream.RequestCount(), 1u);
  EXPECT_EQ(upstream.Requests()[0].authorization, "");
  server->Stop();

  // The OpenAI names are fallbacks of the two upstream settings.
  TempDir other;
  // Sets only the OPENAI names, so reaching this upstream with this key proves that both fallbacks
  // were used. The server gets a folder of its own because the first one was started from dir.
  ServerProcess fallback({{"OPENAI_API_KEY", "sk-openai-fallback"},
                          {"OPENAI_BASE_URL", upstream.base_url()},
                          {"DATA_DIR", other.path() + "/data"}},
                         other.path());
  ASSERT_TRUE(fallback.Start()) << fallback.Stderr();
  EXPECT_EQ(Send(fallback, "POST", "/v1/chat/completions", ChatBody(false, "hi")).status, 200);
  // The upstream is shared by both servers and was not reset, so this is the second request
  // overall, at index 1.
  ASSERT_EQ(upstream.RequestCount(), 2u);
  EXPECT_EQ(upstream.Requests()[1].authorization, "Bearer sk-openai-fallback");
}

// Follows one non-streamed request both ways: the answer must come back byte for byte, and the
// request must go upstream with only its model and messages handled by the server.
TEST_F(ServerTest, WholeAnswerIsTheUpstreamsAndClientFieldsPassThrough) {
  ScriptedReply tools;
  // Carries values the server could easily replace with its own, such as the id, the model name
  // and the fingerprint, so a rebuilt answer would not compare equal.
  tools.raw_body =
      R"({"id":"chatcmpl-up","object":"chat.completion","created":1700000000,"model":"up-model",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":)"
      R"([{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":3,)"
      R"("total_tokens":8},"system_fingerprint":"fp"})";
  upstream_.SetDefault(tools);
  StartServer();
  // The unknown field holds a nested null, which would vanish if values were read into typed
  // fields and written out again.
  const std::string extra =
      R"(,"max_tokens":5,"temperature":0.2,"stop":["END"],"seed":7,)"
      R"("response_format":{"type":"json_object"},"tools":[{"type":"function","function":)"
      R"({"name":"f","parameters":{"type":"object"}}}],"tool_choice":"auto","x_custom":[1,{"a":null}])";
  // The user text refers to a file that does not exist. In the upstream body the reference shrinks
  // to "a.md", and a system message before it gives the path with the reason. The fields come out
  // as model, messages, stream and then the rest in the order they were sent.
  Reply r = Send(*server_, "POST", "/v1/chat/completions",
                 ChatBody(false, "@./docs/a.md 总结一下", extra));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.body, *tools.raw_body);
  // at(0) throws when nothing was recorded, which fails the test with a message instead of reading
  // past the end.
  auto req = upstream_.Requests().at(0);
  // Only the model and the messages are the server's; everything else arrives as sent. The
  // missing file is named to the model in a system message of its own.
  EXPECT_EQ(
      req.body,
      R"({"model":"client-model","messages":[{"role":"system","content":")"
      R"(用户引用的以下文件或目录未能读取，回答时请告诉用户这些内容没有被阅读：\n- ./docs/a.md：not found"},)"
      R"({"role":"user","content":"a.md 总结一下"}],)"
      R"("stream":false)" +
          extra + "}");
  EXPECT_EQ(req.authorization, std::string("Bearer ") + kKey);
}

TEST_F(ServerTest, ContentPartsAndToolMessages) {
  StartServer();
  // What the AI SDK sends: a system message and a user message as a list of parts.
  const std::string messages =
      R"([{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":[{"type":"text","text":"look @./nothing/here.md"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},)"
      R"({"type":"text","text":"please"}]},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"f","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":"42"}])";
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    // Without this, at(0) in the second pass would still show the request of the first.
    upstream_.Reset();
    Reply r = Send(*server_, "POST", "/v1/chat/completions",
                   std::string(R"({"stream":)") + (stream ? "true" : "false") + R"(,"messages":)" +
                       messages + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto sent = upstream_.Requests().at(0).json["messages"];
    // Comparing the dumped text checks the order of keys as well: the tool message was sent with
    // tool_call_id before content and leaves with content first. Only the text part holding the
    // reference is changed; the image part and the second text part stay as they were.
    EXPECT_EQ(sent.dump(),
              R"([{"role":"system","content":"be brief"},)"
              // The missing file is named to the model after the client's system messages.
              R"({"role":"system","content":"用户引用的以下文件或目录未能读取，)"
              R"(回答时请告诉用户这些内容没有被阅读：\n- ./nothing/here.md：not found"},)"
              R"({"role":"user","content":[{"type":"text","text":"look here.md"},)"
              R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},)"
              R"({"type":"text","text":"please"}]},)"
              R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
              R"("function":{"name":"f","arguments":"{}"}}]},)"
              R"({"role":"tool","content":"42","tool_call_id":"c1"}])");
  }
}

TEST_F(ServerTest, BadRequests) {
  // The limit leaves room for the malformed bodies below, so they are refused for their content
  // with 400. The 3000 characters sent later are over it and give 413.
  StartServer({{"MAX_BODY_BYTES", "2000"}});
  Reply get = Send(*server_, "GET", "/v1/chat/completions");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(
      get.body,
      R"({"error":{"message":"method not allowed","type":"invalid_request_error","code":null}})"
      "\n");
  EXPECT_EQ(Header(get, "Content-Type"), "application/json");
  EXPECT_EQ(Header(get, "X-Content-Type-Options"), "nosniff");
  // Three ways to be wrong: an object as content, a string as the stream flag, and text that is
  // not JSON. All share one message. The first two are valid JSON, so the check has to look at
  // types too.
  for (const std::string& body :
       {std::string(R"({"messages":[{"role":"user","content":{"text":"hi"}}]})"),
        std::string(R"({"stream":"yes","messages":[]})"), std::string("{not json")}) {
    SCOPED_TRACE(body);
    Reply r = Send(*server_, "POST", "/chat/completions", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Header(r, "Content-Type"), "application/json");
    EXPECT_EQ(Json::parse(r.body)["error"]["message"], "invalid request body");
  }
  Reply big =
      Send(*server_, "POST", "/v1/chat/completions", ChatBody(false, std::string(3000, 'x')));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(upstream_.RequestCount(), 0u);
  // The server still serves after all of that.
  EXPECT_EQ(Send(*server_, "GET", "/v1/models").status, 200);
}

// JSON nested 33,000 levels deep, wherever the request holds it, is refused with a 400 that
// names the limit, and the server goes on serving.
TEST_F(ServerTest, DeeplyNestedRequestsAreRefused) {
  // Far past the limit of 256 named in the answer, and deep enough to show whether the server
  // survives a body that a recursive reader would follow one level at a time.
  const std::string deep = std::string(33000, '[') + std::string(33000, ']');
  struct Case {
    std::string name, body;
  };
  // The nesting sits in a top-level field, in a content part and in a message key, places where
  // the server otherwise passes unknown data along. The last case uses objects instead of arrays
  // and asks for a stream, yet must still get a plain JSON error.
  const Case cases[] = {
      {"an unknown field", ChatBody(false, "hi", R"(,"odd":)" + deep)},
      {"a content part",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi","x":)" + deep +
           "}]}]}"},
      {"an extra message key", R"({"messages":[{"role":"user","content":"hi","x":)" + deep + "}]}"},
      {"objects, streamed", ChatBody(
                                true, "hi",
                                R"(,"odd":)" +
                                    [] {
                                      std::string d;
                                      // Each turn opens one more object as the value of "a"; the
                                      // innermost value is 1, followed by as many closing braces.
                                      for (int i = 0; i < 33000; ++i) d += R"({"a":)";
                                      return d + "1" + std::string(33000, '}');
                                    }())},
  };
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Send(*server_, "POST", "/v1/chat/completions", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":{"message":"invalid request body: JSON nested deeper than 256 )"
                      R"(levels","type":"invalid_request_error","code":null}})"
                      "\n");
    // Sent after every refusal, since a crash caused by the deep body would show only on the next
    // request. With four cases these make up the four upstream requests counted at the end.
    EXPECT_EQ(Send(*server_, "POST", "/v1/chat/completions", ChatBody(false, "hi")).status, 200);
  }
  EXPECT_EQ(upstream_.RequestCount(), 4u) << "only the good requests went upstream";
}

// The upstream key never reaches the client through an answer: not in a refusal, not in a 200
// answer whole or streamed, however the stream's events split it and in whatever form.
TEST_F(ServerTest, AnswersNeverCarryTheKey) {
  const std::string key = kKey;
  struct Case {
    std::string name;
    bool stream;
    ScriptedReply reply;
  };
  // An empty raw text leaves raw_body unset, so the chunks are used for the reply; a non-empty one
  // is sent as the body instead.
  auto reply = [](int status, std::string raw, std::vector<std::string> chunks) {
    ScriptedReply r;
    r.status = status;
    if (!raw.empty()) r.raw_body = std::move(raw);
    r.stream_chunks = std::move(chunks);
    r.event_delay_ms = 5;
    return r;
  };
  // Each dash written as a JSON escape, once with a small and once with a capital hex digit, reads
  // as the key after decoding. A plain text search for the key would not find it.
  const std::string escaped = "sk\\u002dtest\\u002Dsecret-0123456789";
  // In the split case no single event holds the key: it starts in the first chunk, runs through
  // the second and ends in the third. Only something that looks across events can recognise it.
  const Case cases[] = {
      {"refusal, escaped", false, reply(401, R"({"error":")" + escaped + R"("})", {})},
      {"refusal, percent-encoded", false,
       reply(400, R"({"error":"sk%2dtest-secret-0123456789"})", {})},
      {"answer, escaped", false,
       reply(200, R"({"id":"x","choices":[{"message":{"content":")" + escaped + R"("}}]})", {})},
      {"streamed answer, split", true, reply(200, "", {"key: sk-te", "st-secret-01234", "56789."})},
      {"streamed answer, one piece", true, reply(200, "", {"key: " + key})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.SetDefault(c.reply);
    // The first pass starts the server and the later ones reuse it; only the upstream's script
    // changes between cases.
    if (!server_) StartServer();
    Reply r = Send(*server_, "POST", "/v1/chat/completions", ChatBody(c.stream, "hi"));
    // The condition groups as "upstream said 200, or streamed". Both give 200, and only the whole
    // refusals keep their own status, 401 and 400.
    EXPECT_EQ(r.status, c.reply.status == 200 || c.stream ? 200 : c.reply.status) << r.body;
    EXPECT_NE(r.body.find("[redacted]"), std::string::npos) << r.body;
    // Searches for a middle piece of the key that is spelled the same in the escaped,
    // percent-encoded and split forms. Looking for the whole key would miss all three.
    EXPECT_EQ(r.body.find("secret-0123"), std::string::npos) << r.body;
  }
}

TEST_F(ServerTest, StreamRelaysEachEventAsItArrives) {
  ScriptedReply reply;
  reply.stream_chunks = {"one", "two", "three"};
  // The gap between events has to be longer than a relay takes, because the test below asks
  // whether each event arrived before the next was sent.
  reply.event_delay_ms = 150;
  upstream_.SetDefault(reply);
  StartServer();
  Reply r = Send(*server_, "POST", "/v1/chat/completions",
                 R"({"stream":true,"messages":[{"role":"user","content":"hi"}],"top_p":0.9})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Content-Type"), "text/event-stream");
  EXPECT_EQ(Header(r, "Cache-Control"), "no-cache");
  EXPECT_EQ(Header(r, "X-Accel-Buffering"), "no");
  auto events = Events(r.body);
  // One opening event, the three chunks at indexes 1 to 3, one more after them, and [DONE] last.
  ASSERT_EQ(events.size(), 6u) << r.body;
  EXPECT_NE(events[1].find("\"content\":\"one\""), std::string::npos);
  EXPECT_NE(events[3].find("\"content\":\"three\""), std::string::npos);
  EXPECT_EQ(events.back(), "data: [DONE]");
  EXPECT_EQ(CountOf(r.body, "[DONE]"), 1);

  // Each upstream event reached the client before the upstream sent the next one.
  auto sent = upstream_.EventSendTimes();
  ASSERT_GE(sent.size(), 4u);
  // Checks events 0 to 2 against the send times of events 1 to 3. The opening event has no chunk
  // text, so it is found by its object name. Event 1 is found by "one" and must have arrived
  // before the upstream sent "two"; a server that collected events first would miss that moment.
  for (size_t k = 0; k + 1 < 4; ++k) {
    std::string marker =
        k == 0 ? "chat.completion.chunk" : std::vector<std::string>{"one", "two", "three"}[k - 1];
    auto arrived = std::find_if(r.pieces.begin(), r.pieces.end(), [&](const auto& p) {
      return p.second.find(marker) != std::string::npos;
    });
    ASSERT_NE(arrived, r.pieces.end()) << marker;
    EXPECT_LT(arrived->first, sent[k + 1]) << "event " << k << " was held back";
  }
  // The client named no model, so the default is filled in and placed first, and top_p follows the
  // fields the server writes.
  EXPECT_EQ(upstream_.Requests().at(0).body,
            R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":"hi"}],)"
            R"("stream":true,"top_p":0.9})");
}

// A streamed answer's head leaves with its first events only when they came with the upstream's
// head: a model slow to its first token does not keep the client waiting for the status.
TEST_F(ServerTest, StreamHeadIsNotHeldForASlowFirstEvent) {
  ScriptedReply slow_start;
  slow_start.stream_chunks = {"late"};
  // Stalls after zero events: the upstream sends its head, then waits three seconds before the
  // first event.
  slow_start.stall_after = 0;
  slow_start.stall_ms = 3000;
  upstream_.SetDefault(slow_start);
  StartServer();
  // A raw socket is needed because Send returns only once the whole answer is in, while this test
  // has to note the time at which the head alone was complete.
  RawClient client(server_->port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Post("/v1/chat/completions", ChatBody(true, "hi")));
  std::string head = client.ReadUntil("\r\n\r\n", 10s);
  auto head_seen = std::chrono::steady_clock::now();
  // rfind with position 0 tests for a prefix: it can match only at the very start.
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  std::string all = client.ReadUntil("data: [DONE]", 10s);
  EXPECT_NE(all.find("late"), std::string::npos) << all;
  auto sent = upstream_.EventSendTimes();
  ASSERT_FALSE(sent.empty());
  EXPECT_LT(head_seen, sent.front()) << "the head waited for the first event";
}

// Answers, streamed or whole, share one upstream connection: a new connection per answer would
// cost a TCP and TLS handshake before every first token.
TEST_F(ServerTest, AnswersReuseTheUpstreamConnection) {
  ScriptedReply reply;
  reply.stream_chunks = {"one", "two"};
  upstream_.SetDefault(reply);
  StartServer();
  // The order puts streamed after streamed, whole after streamed and streamed after whole, so each
  // of these changes has to leave the connection fit for reuse. The requests run one after
  // another; at the same time they would need more than one connection.
  for (bool stream : {true, true, true, false, true, false}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    Reply r = Send(*server_, "POST", "/v1/chat/completions", ChatBody(stream, "hi"));
    ASSERT_EQ(r.status, 200);
    if (stream) {
      EXPECT_EQ(CountOf(r.body, "\"content\":\"two\""), 1) << r.body;
    }
  }
  EXPECT_EQ(upstream_.RequestCount(), 6u);
  EXPECT_EQ(upstream_.ConnectionCount(), 1u);
}

// Scripts four failures at once and picks one by a word in the request, so a single server goes
// through a refusal, a dropped connection, an oversized line and a malformed event in turn.
TEST_F(ServerTest, StreamFailuresEndWithOneDone) {
  ScriptedReply denied;
  denied.when_contains = "deny";
  denied.status = 401;
  denied.raw_body = R"({"error":"bad key"})";
  upstream_.AddReply(denied);
  ScriptedReply broken;
  broken.when_contains = "broken";
  broken.stream_chunks = {"a", "b", "c", "d"};
  broken.close_mid_stream = true;
  upstream_.AddReply(broken);
  ScriptedReply junk;
  junk.when_contains = "junk";
  // The long line holds 2 << 20, or 2,097,152, characters, twice the limit of 1,048,576 named in
  // the error. The event after it would be valid, and its absence from the answer shows that the
  // server stops at the fault.
  junk.raw_stream =
      "data: {\"a\":1}\ndata: " + std::string(2 << 20, 'z') + "\ndata: {\"late\":1}\n";
  upstream_.AddReply(junk);
  ScriptedReply not_json;
  not_json.when_contains = "notjson";
  not_json.raw_stream = "data: {\"a\":1}\n\ndata: {not json}\n\ndata: {\"late\":1}\n\n";
  upstream_.AddReply(not_json);
  StartServer();

  // An upstream refusal keeps its status on the streamed path too: the stream has not begun.
  Reply r = Send(*server_, "POST", "/v1/chat/completions", ChatBody(true, "deny"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"error":{"message":"API error 401: {\"error\":\"bad key\"}",)"
                    R"("type":"authentication_error","code":"upstream_auth_refused"}})"
                    "\n");
  EXPECT_NE(server_->Stderr().find("proxy stream error: API error 401"), std::string::npos);

  // Every failure after the 200 is one error event in the shape client libraries raise, then
  // one [DONE]; nothing of a broken event reaches the client.
  Reply b = Send(*server_, "POST", "/v1/chat/completions", ChatBody(true, "broken"));
  auto be = Events(b.body);
  // Fatal on purpose: the line that reads the event before [DONE] uses size() - 2, which would
  // wrap around with fewer than two events.
  ASSERT_GE(be.size(), 2u);
  EXPECT_EQ(be.back(), "data: [DONE]");
  EXPECT_EQ(CountOf(b.body, "[DONE]"), 1);
  // substr(6) drops the leading "data: " so that the rest can be parsed as JSON.
  EXPECT_EQ(Json::parse(be[be.size() - 2].substr(6))["error"]["type"], "upstream_error") << b.body;

  Reply j = Send(*server_, "POST", "/v1/chat/completions", ChatBody(true, "junk"));
  // Compared as a whole, so the good first event stays, nothing of the long line or the late event
  // gets through, and each event ends in a blank line although the upstream ended its lines with a
  // single newline.
  EXPECT_EQ(j.body,
            "data: {\"a\":1}\n\n"
            R"(data: {"error":{"message":"upstream stream line exceeds 1048576 bytes",)"
            R"("type":"upstream_error","code":null}})"
            "\n\ndata: [DONE]\n\n");
  // An event that is not JSON is a fault of the upstream like the others, never relayed.
  Reply n = Send(*server_, "POST", "/v1/chat/completions", ChatBody(true, "notjson"));
  EXPECT_EQ(n.status, 200);
  EXPECT_EQ(n.body,
            "data: {\"a\":1}\n\n"
            R"(data: {"error":{"message":"upstream stream event is not JSON",)"
            R"("type":"upstream_error","code":null}})"
            "\n\ndata: [DONE]\n\n");

  EXPECT_EQ(Send(*server_, "GET", "/models").status, 200);
}

TEST_F(ServerTest, UnreachableAndSlowUpstream) {
  ScriptedReply slow;
  slow.delay_ms = 1500;
  upstream_.SetDefault(slow);
  StartServer();
  // std::launch::async forces a thread of its own. With the default policy the request might run
  // only at get(), and the model list would then be read with nothing pending.
  auto pending = std::async(std::launch::async, [&] {
    return Send(*server_, "POST", "/v1/chat/completions", ChatBody(true, "slow"));
  });
  // While one answer waits for the upstream's headers, other requests are served.
  EXPECT_EQ(Send(*server_, "GET", "/v1/models").status, 200);
  Reply r = pending.get();
  EXPECT_EQ(Events(r.body).back(), "data: [DONE]");

  TempDir other;
  ServerProcess down({{"DEEPSEEK_API_KEY", kKey},
                      {"DEEPSEEK_BASE_URL", "http://127.0.0.1:1"},
                      {"DATA_DIR", other.path() + "/data"}},
                     other.path());
  ASSERT_TRUE(down.Start());
  Reply s = Send(down, "POST", "/v1/chat/completions", ChatBody(true, "x"));
  // The request asked for a stream, but no upstream answer had begun, so the client can still be
  // given a real error status.
  EXPECT_EQ(s.status, 502);
  auto error = Json::parse(s.body)["error"];
  // The model server is named by its address, with what the connection attempt said.
  constexpr std::string_view kUnreachable =
      "the model server at http://127.0.0.1:1 cannot be reached (send request: ";
  // Only the beginning is compared, because the text after it comes from the failed connection
  // attempt and depends on the system.
  EXPECT_EQ(error["message"].get<std::string>().rfind(kUnreachable, 0), 0u) << s.body;
  EXPECT_EQ(error["type"], "upstream_error");
  EXPECT_EQ(error["code"], "upstream_unreachable");
  Reply w = Send(down, "POST", "/v1/chat/completions", ChatBody(false, "x"));
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(Header(w, "Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(w.body)["error"]["message"].get<std::string>().rfind(kUnreachable, 0), 0u)
      << w.body;
  EXPECT_NE(down.Stderr().find("chat error: send request: "), std::string::npos);
}

TEST_F(ServerTest, ServesManyLongRequestsAtOnce) {
  ScriptedReply slow;
  // Has to be long enough for all 64 requests to arrive while the first is still held back;
  // otherwise the highest number in flight would fall short of the exact count checked below.
  slow.delay_ms = 1500;
  upstream_.SetDefault(slow);
  StartServer();
  constexpr int kRequests = 64;
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < kRequests; ++i) {
    // Each request needs its own running thread. Deferred calls would run one by one as their
    // results are collected, and the upstream would see just one at a time.
    replies.push_back(std::async(std::launch::async, [&] {
      return Send(*server_, "POST", "/v1/chat/completions", ChatBody(true, "hello"));
    }));
  }
  for (auto& f : replies) EXPECT_EQ(Events(f.get().body).back(), "data: [DONE]");
  // Equality shows that no limit on threads or upstream connections made any of the requests
  // queue.
  EXPECT_EQ(upstream_.MaxInFlight(), kRequests);
}

class FrontEndTest : public ServerTest {
 protected:
  // Runs a copy of the binary with a dist folder beside it.
  void StartWithDist() {
    namespace fs = std::filesystem;
    dir_.Write("bin/dist/index.html", "<!doctype html><title>root</title>");
    dir_.Write("bin/dist/app.js", "console.log(1)");
    // The explicit length keeps the leading zero byte, at which an ordinary C string would end.
    // The tests compare with the same expression, so the literal and its length have to change
    // together in each place.
    dir_.Write("bin/dist/blob", std::string("\x00\x01binary", 8));
    dir_.Write("bin/dist/sub/index.html", "<p>sub</p>");
    // Gives this folder a file but no index page, which makes it different both from a missing
    // path and from sub.
    dir_.Write("bin/dist/empty/keep.txt", "k");
    // Lies outside the dist folder and is reachable by two routes the tests try: the link created
    // below, and a path with dots.
    dir_.Write("secret.txt", "top secret");
    fs::create_symlink(dir_.path() + "/secret.txt", dir_.path() + "/bin/dist/link.txt");
    StartServer();
  }
};

// Every answer of the front end, pages, scripts and errors alike, keeps the page from loading
// anything from other hosts, from sending a Referer and from being framed.
void ExpectPageSecurityHeaders(const Reply& r) {
  std::string csp = Header(r, "Content-Security-Policy");
  for (const char* directive : {"default-src 'none'", "script-src 'self'", "style-src 'self'",
                                "img-src 'self' data:", "connect-src 'self'",
                                "frame-ancestors 'none'", "base-uri 'none'"}) {
    EXPECT_NE(csp.find(directive), std::string::npos) << directive << " missing from: " << csp;
  }
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
  EXPECT_EQ(Header(r, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
  // Header shows one value even when there are more, so the count is what reveals a second copy of
  // this header.
  EXPECT_EQ(r.headers.count("X-Content-Type-Options"), 1u);
  EXPECT_EQ(Header(r, "X-Frame-Options"), "DENY");
}

TEST_F(FrontEndTest, ServesPageFilesAndFallbacks) {
  StartWithDist();
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  const std::string root = "<!doctype html><title>root</title>";
  // Paths without a file get the root page with 200, which lets the page handle its own routes. A
  // folder with an index page serves it with or without the trailing slash, and one without falls
  // back to the root page. The link leading out of the folder is treated like a missing file.
  const Case cases[] = {
      {"/", 200, root, "text/html; charset=utf-8"},
      {"/chat/deep/link", 200, root, "text/html; charset=utf-8"},
      {"/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/blob", 200, std::string("\x00\x01binary", 8), "application/octet-stream"},
      {"/sub", 200, "<p>sub</p>", "text/html; charset=utf-8"},
      {"/sub/", 200, "<p>sub</p>", "text/html; charset=utf-8"},
      {"/empty/", 200, root, "text/html; charset=utf-8"},
      {"/link.txt", 200, root, "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Send(*server_, "GET", c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(Header(r, "Content-Type"), c.type);
    EXPECT_EQ(Header(r, "Access-Control-Allow-Origin"), "");
    ExpectPageSecurityHeaders(r);
  }
  // Page files are left out of the request log, unlike the API calls.
  EXPECT_EQ(server_->Stderr().find("[REQUEST] GET /app.js"), std::string::npos);

  Reply first = Send(*server_, "GET", "/app.js");
  std::string modified = Header(first, "Last-Modified");
  ASSERT_FALSE(modified.empty());
  // Sends back the very time the server gave, so the file counts as unchanged and the answer has
  // no need of a body.
  Reply unchanged = Send(*server_, "GET", "/app.js", "", {{"If-Modified-Since", modified}});
  EXPECT_EQ(unchanged.status, 304);
  ExpectPageSecurityHeaders(unchanged);
  Reply part = Send(*server_, "GET", "/app.js", "", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  ExpectPageSecurityHeaders(part);
  // Both ends of a range are included, so 0-6 is seven bytes, "console", out of the 14 in
  // "console.log(1)". A range starting at 500 lies past the end and gives 416.
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(Header(part, "Content-Range"), "bytes 0-6/14");
  EXPECT_EQ(Send(*server_, "GET", "/app.js", "", {{"Range", "bytes=500-"}}).status, 416);
  // A range on an API answer is ignored rather than cutting the body.
  EXPECT_EQ(Send(*server_, "GET", "/v1/models", "", {{"Range", "bytes=999999-"}}).status, 200);
  Reply head = Send(*server_, "HEAD", "/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD reports the length a GET would send, though its own body is empty.
  EXPECT_EQ(Header(head, "Content-Length"), "14");
  // The dots are resolved without climbing above the root, and the client is redirected to the
  // resulting path. The client does not follow redirects by itself, so the 301 can be seen. Asking
  // for that path then gives the root page, not the file outside dist.
  Reply dots = Send(*server_, "GET", "/sub/../../secret.txt");
  EXPECT_EQ(dots.status, 301);
  EXPECT_EQ(Header(dots, "Location"), "/secret.txt");
  EXPECT_EQ(Send(*server_, "GET", "/secret.txt").body, root);
}

// The body of a GET as it came over the wire, not decoded.
Reply GetEncoded(const ServerProcess& server, const std::string& path, const std::string& accept) {
  httplib::Client cli("127.0.0.1", server.port());
  cli.set_decompress(false);
  httplib::Headers headers;
  if (!accept.empty()) headers.emplace("Accept-Encoding", accept);
  auto res = cli.Get(path, headers);
  if (!res) {
    ADD_FAILURE() << "request failed: " << httplib::to_string(res.error());
    return {};
  }
  return Reply{res->status, res->headers, res->body, {}};
}

// Works in both directions, chosen by decode, and treats any coding other than "br" as gzip. The
// whole text is passed in one call, which is why compress is told that this is the last piece. A
// failure is reported, and the output made so far is returned.
std::string Coded(const std::string& coding, const std::string& text, bool decode) {
  std::unique_ptr<httplib::detail::compressor> encoder;
  std::unique_ptr<httplib::detail::decompressor> decoder;
  if (coding == "br") {
    encoder = std::make_unique<httplib::detail::brotli_compressor>();
    decoder = std::make_unique<httplib::detail::brotli_decompressor>();
  } else {
    encoder = std::make_unique<httplib::detail::gzip_compressor>();
    decoder = std::make_unique<httplib::detail::gzip_decompressor>();
  }
  std::string out;
  auto append = [&out](const char* data, size_t n) {
    out.append(data, n);
    return true;
  };
  bool ok = decode ? decoder->decompress(text.data(), text.size(), append)
                   : encoder->compress(text.data(), text.size(), true, append);
  EXPECT_TRUE(ok) << coding;
  return out;
}

// The page's text files leave compressed in a coding the browser takes, made once per version
// of the file: the build's own .br/.gz beside it when it is at least as new, else compressed by
// the server on first request.
TEST_F(FrontEndTest, TextFilesLeaveCompressedOncePerVersion) {
  namespace fs = std::filesystem;
  StartWithDist();
  dir_.Write("bin/dist/built.js", "let built = 1;");
  // The compressed file deliberately holds different text from built.js, so the decoded answer
  // tells which of the two the server used.
  dir_.Write("bin/dist/built.js.br", Coded("br", "let built = 'by the build';", false));
  dir_.Write("bin/dist/stale.js", "let fresh = true;");
  std::string stale = dir_.Write("bin/dist/stale.js.br", Coded("br", "let fresh = false;", false));
  // An hour earlier makes the compressed file clearly older than the script beside it, so it must
  // be passed over and the current text compressed instead.
  fs::last_write_time(stale, fs::last_write_time(stale) - std::chrono::hours(1));
  struct Case {
    std::string path;
    std::string accept;
    std::string coding;  // "" when sent as it is
    std::string text;
  };
  // br wins over gzip even when named last, but q=0 rules it out. With "identity" or no header the
  // file leaves as it is, and so does the binary file although br was offered. For stale.js the
  // fresh text has to come back.
  const Case cases[] = {
      {"/app.js", "gzip, deflate, br", "br", "console.log(1)"},
      {"/app.js", "gzip", "gzip", "console.log(1)"},
      {"/app.js", "br;q=0, gzip;q=0.5", "gzip", "console.log(1)"},
      {"/app.js", "identity", "", "console.log(1)"},
      {"/app.js", "", "", "console.log(1)"},
      {"/", "br", "br", "<!doctype html><title>root</title>"},
      {"/blob", "br", "", std::string("\x00\x01binary", 8)},
      {"/built.js", "br", "br", "let built = 'by the build';"},
      {"/stale.js", "br", "br", "let fresh = true;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.accept);
    Reply r = GetEncoded(*server_, c.path, c.accept);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Header(r, "Content-Encoding"), c.coding);
    // The length must be that of the bytes sent, after compression, or the client would wait for
    // more or stop too early.
    EXPECT_EQ(Header(r, "Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(c.coding.empty() ? r.body : Coded(c.coding, r.body, true), c.text);
    ExpectPageSecurityHeaders(r);
  }
  EXPECT_EQ(Header(GetEncoded(*server_, "/app.js", "br"), "Vary"), "Accept-Encoding");

  // A file that changes is compressed again.
  std::string app = dir_.Write("bin/dist/app.js", "console.log('second version')");
  // Moves the file's time forward, so it differs from the first version's however quickly the test
  // got here.
  fs::last_write_time(app, fs::last_write_time(app) + std::chrono::seconds(5));
  EXPECT_EQ(Coded("br", GetEncoded(*server_, "/app.js", "br").body, true),
            "console.log('second version')");
}

TEST_F(ServerTest, NoFrontEndFolderGives404ButApiWorks) {
  StartServer();
  Reply r = Send(*server_, "GET", "/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  // The headers are required on the plain text 404 too, not only when there is a page to serve.
  ExpectPageSecurityHeaders(r);
  EXPECT_EQ(Send(*server_, "GET", "/v1/models").status, 200);
}

}  // namespace
}  // namespace quirevo

namespace quirevo {
namespace {

// A request body or an upstream answer with bytes a sender got wrong is read with U+FFFD in
// place of each bad sequence, never refused.
TEST_F(ServerTest, BadBytesAreReplacedNeverRefused) {
  // Puts two kinds of damage into one answer: a raw byte that is not UTF-8, and an escape for half
  // of a surrogate pair. The raw string has to be interrupted for the byte, since \xff inside it
  // would be four ordinary characters.
  upstream_.AddReply(
      ScriptedReply{.when_contains = "answer with bad bytes",
                    .raw_body = std::string(R"({"id":"x","choices":[{"message":{"content":"a)") +
                                "\xff" + R"( b \ud800 c"},"finish_reason":"stop"}]})"});
  StartServer();
  struct Case {
    std::string content_json;  // the content as it stands in the body, quotes included
    std::string want;          // what the upstream receives
  };
  const Case cases[] = {
      {"\"x\xffy\"", "x\uFFFDy"},         {"\"x\xe4\xb8y\"", "x\uFFFD\uFFFDy"},
      {R"("x\ud800y")", "x\uFFFDy"},      {R"("x\udc00y")", "x\uFFFDy"},
      {R"("x\ud800\u0041")", "x\uFFFDA"}, {R"("x\ud83d\ude00")", "x\U0001F600"},
      {R"("x\\ud800")", "x\\ud800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_json);
    // Clears the earlier requests, but the reply added at the top is expected to stay, since the
    // last request of the test depends on it.
    upstream_.Reset();
    Reply r =
        Send(*server_, "POST", "/v1/chat/completions",
             R"({"model":"m","messages":[{"role":"user","content":)" + c.content_json + "}]}");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(upstream_.RequestCount(), 1u);
    EXPECT_EQ(upstream_.Requests()[0].json["messages"][0]["content"], c.want);
  }

  Reply answer =
      Send(*server_, "POST", "/v1/chat/completions", ChatBody(false, "answer with bad bytes"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["choices"][0]["message"]["content"], "a\uFFFD b \uFFFD c");
}

TEST_F(ServerTest, EveryMethodIsAnsweredByItsRuleAndLogged) {
  StartServer();
  auto status_line = [](const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
  };
  // Begins with the space after the path, so each request below is just its method and path with
  // this appended.
  const std::string tail = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string models = testing::RawExchange(server_->port(), "TRACE /v1/models" + tail);
  EXPECT_EQ(status_line(models), "HTTP/1.1 200 OK");
  EXPECT_NE(models.find(R"("object":"list")"), std::string::npos) << models;
  EXPECT_EQ(status_line(testing::RawExchange(server_->port(), "TRACE /v1/chat/completions" + tail)),
            "HTTP/1.1 405 Method Not Allowed");
  Reply head = Send(*server_, "HEAD", "/chat/completions");
  EXPECT_EQ(head.status, 405);
  // HEAD is refused here like GET, and the Allow header tells which methods the endpoint takes.
  EXPECT_EQ(Header(head, "Allow"), "POST, OPTIONS");
  // Methods the HTTP library does not know are answered like the ones it does, under their own
  // name: the model list, and 405 with an API error from the chat endpoint, body or no body.
  struct Case {
    std::string request;
    std::string status;
    std::string body_part;
  };
  // Two requests carry bodies whose Content-Length matches exactly, 5 for the XML with its newline
  // and 2 for {}. A server that did not take in the body of an unknown method might read those
  // bytes as the next request.
  const Case cases[] = {
      {"BREW /v1/models" + tail, "HTTP/1.1 200 OK", R"("object":"list")"},
      {"PROPFIND /models HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n<a/>\n",
       "HTTP/1.1 200 OK", R"("object":"list")"},
      {"FOO /v1/chat/completions" + tail, "HTTP/1.1 405 Method Not Allowed",
       R"({"error":{"message":"method not allowed","type":"invalid_request_error")"},
      {"PROPFIND /chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 405 Method Not Allowed", R"("message":"method not allowed")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string answer = testing::RawExchange(server_->port(), c.request);
    EXPECT_EQ(status_line(answer), c.status);
    EXPECT_NE(answer.find(c.body_part), std::string::npos) << answer;
  }

  EXPECT_TRUE(server_->WaitForLog("[REQUEST] TRACE /v1/models from 127.0.0.1:", 2s));
  EXPECT_TRUE(server_->WaitForLog("[REQUEST] TRACE /v1/chat/completions from 127.0.0.1:", 2s));
  EXPECT_TRUE(server_->WaitForLog("[REQUEST] HEAD /chat/completions from 127.0.0.1:", 2s));
  EXPECT_TRUE(server_->WaitForLog("[REQUEST] BREW /v1/models from 127.0.0.1:", 2s));
  EXPECT_TRUE(server_->WaitForLog("[REQUEST] FOO /v1/chat/completions from 127.0.0.1:", 2s));
  // Counted after the waits above, so the line is known to be in the log and a second one would
  // show.
  EXPECT_EQ(CountOf(server_->Stderr(), "TRACE /v1/models from"), 1) << "logged once";
  // The only request to this path was PROPFIND, so a GET line for it could only come from logging
  // an unknown method under a substitute name.
  EXPECT_EQ(CountOf(server_->Stderr(), "GET /models from"), 0) << "logged under its own name";
}

}  // namespace
}  // namespace quirevo
