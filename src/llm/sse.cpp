#include "llm/sse.h"

namespace quirevo {

Result<StreamWriter> NewStreamWriter(FlushingWrite write) {
  if (!write) return Fail("streaming not supported");
  return StreamWriter{std::move(write)};
}

Status WriteChunk(StreamWriter& writer, const Json& value) {
  writer.write("data: " + WriteJSON(value) + "\n\n");
  return Ok();
}

void WriteDone(StreamWriter& writer) { writer.write("data: [DONE]\n\n"); }

bool LineSplitter::Feed(std::string_view data,
                        const std::function<bool(std::string_view)>& on_line) {
  if (stopped_) return false;
  buffer_.append(data);
  size_t start = 0;
  while (true) {
    size_t nl = buffer_.find('\n', scanned_);
    if (nl == std::string::npos) break;
    if (nl + 1 - start > kMaxStreamLine) {
      stopped_ = true;
      return false;
    }
    std::string_view line(buffer_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!on_line(line)) {
      stopped_ = true;
      return false;
    }
    start = nl + 1;
    scanned_ = start;
  }
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  if (buffer_.size() >= kMaxStreamLine) {
    stopped_ = true;
    return false;
  }
  return true;
}

void LineSplitter::Finish(const std::function<bool(std::string_view)>& on_line) {
  if (stopped_ || buffer_.empty()) return;
  std::string_view line = buffer_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  on_line(line);
  buffer_.clear();
}

namespace {

// Appends the first choice's delta content of one stream chunk, if the payload is one.
void Accumulate(std::string_view payload, std::string& answer) {
  auto parsed = ParseFirstJSON(payload);
  if (!parsed || !parsed->is_object()) return;
  const Json* choices = FindKey(*parsed, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return;
  const Json& first = (*choices)[0];
  if (!first.is_object()) return;
  const Json* delta = FindKey(first, "delta");
  if (delta == nullptr || !delta->is_object()) return;
  const Json* content = FindKey(*delta, "content");
  if (content != nullptr && content->is_string()) answer += content->get_ref<const std::string&>();
}

}  // namespace

Result<std::string> ProxyStream(const Client& client, const std::string& body, StreamWriter& writer) {
  std::string answer;
  LineSplitter splitter;
  auto on_line = [&](std::string_view line) {
    if (line.size() < 6 || line.substr(0, 6) != "data: ") return true;
    std::string_view payload = line.substr(6);
    if (payload == "[DONE]") return false;
    std::string event;
    event.reserve(payload.size() + 8);
    event.append("data: ").append(payload).append("\n\n");
    writer.write(event);
    Accumulate(payload, answer);
    return true;
  };
  BodyReceiver receiver = [&](std::string_view data) { return splitter.Feed(data, on_line); };
  auto exchange = PostChatCompletions(client, body, receiver);
  if (!exchange) return std::unexpected(exchange.error());
  if (exchange->status != 200) return Failf("API error {}: {}", exchange->status, exchange->body);
  splitter.Finish(on_line);
  return answer;
}

}  // namespace quirevo
