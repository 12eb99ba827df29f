#include "proxy_stream.h"

#include "util/json.h"

namespace quirevo {
namespace {

// Appends the first choice's delta content of one event, if it has one.
void Accumulate(const Json& event, std::string& answer) {
  if (!event.is_object()) return;
  const Json* choices = FindKey(event, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return;
  const Json& first = (*choices)[0];
  if (!first.is_object()) return;
  const Json* delta = FindKey(first, "delta");
  if (delta == nullptr || !delta->is_object()) return;
  const Json* content = FindKey(*delta, "content");
  if (content != nullptr && content->is_string()) answer += content->get_ref<const std::string&>();
}

}  // namespace

Result<std::string> ProxyStream(const Client& client, const std::string& body, StreamWriter& writer,
                                bool gather_answer) {
  auto exchange = QUIREVO_TRY(OpenStream(client, body));
  std::string answer;
  LineSplitter lines;
  auto on_line = [&answer](std::string_view line) {
    if (!line.starts_with("data: ")) return true;
    if (auto event = ParseJSON(line.substr(6))) Accumulate(*event, answer);
    return true;
  };
  // What the client was written is what it reads the answer from.
  StreamWriter gathering{[&](std::string_view data) {
                           if (gather_answer) lines.Feed(data, on_line);
                           return writer.write(data);
                         },
                         writer.flush};
  QUIREVO_TRY(RelayStream(*exchange, gathering));
  return answer;
}

}  // namespace quirevo
