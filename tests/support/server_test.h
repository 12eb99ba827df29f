// The fixture of the integration tests: the server binary in a temporary folder, answering from a
// fake upstream that plays the pipeline's prompts, and a plain chat request to it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "util/json.h"

namespace quirevo::testing {

// The messages of a chat request: (role, content) in order.
using ChatTurns = std::vector<std::pair<std::string, std::string>>;

// What a chat request got back; status 0 when no answer came (the failure is recorded).
struct ChatAnswer {
  int status = 0;
  std::string body;
  std::string sources;  // X-Quirevo-Sources, from the head or the stream's comment
  std::string notices;  // X-Quirevo-Notices, as sent, from the head or the stream's comment
  bool has_notices = false;
};

// Posts the turns to /v1/chat/completions on 127.0.0.1:port, with the conversation header when
// conversation is not empty, waiting up to read_timeout_s for the answer.
ChatAnswer PostChat(int port, const std::string& conversation, const ChatTurns& turns,
                    bool stream = false, int read_timeout_s = 120);

// The value of the stream's comment line ": name: value", or "" when there is none.
std::string StreamComment(const std::string& body, const std::string& name);

// The list an X-Quirevo-Notices header carries (base64url of JSON); null when it is not one.
Json DecodeNoticesHeader(const std::string& header);

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { upstream_.SetDefault(PipelineReplies()); }

  // Starts the server with the settings in env added; the test fails when it does not start.
  void Start(std::map<std::string, std::string> env = {}) {
    server_ = ServerAgainst(dir_, upstream_.base_url(), std::move(env));
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
  }

  TempDir dir_;
  std::string data_ = dir_.path() + "/data";
  FakeUpstream upstream_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace quirevo::testing
