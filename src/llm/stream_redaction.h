// Hides the server's credentials in a streamed answer, whose text arrives in pieces. The text of
// each field under "delta" (content, reasoning, tool arguments) is read as one text across the
// events of the stream, so a secret split between events is found as well as one inside an
// event; other fields are checked event by event. An event whose text ends in what could be the
// start of a secret is held back until the following events show whether it is one, which holds
// back at most one secret's form; events without a secret leave as the upstream wrote them, and
// only events that held part of one are written anew. One per stream, used by one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/redact.h"

namespace quirevo {

class StreamRedaction {
 public:
  // An event that may leave: its payload as the upstream wrote it, or written anew without the
  // secret, and its document.
  struct Event {
    std::string payload;
    Json doc;
  };

  // Takes the next event of the stream with its document. Returns true when the event may leave
  // at once as it came and nothing is held before it; the document stays with the caller then.
  // Otherwise the document is kept, and the events that may leave now (none, or some held before
  // and maybe this one) are appended to out in their order.
  bool Take(std::string_view payload, Json& doc, std::vector<Event>& out);

  // Appends every event still held; the stream has ended, so no later text completes a secret.
  void Finish(std::vector<Event>& out);

 private:
  struct Held {
    uint64_t seq = 0;
    std::string payload;
    Json doc;
    bool changed = false;
  };
  // Part of a field's text: one string of a held event's document.
  struct Piece {
    uint64_t seq = 0;
    Json* text = nullptr;
  };

  // Redacts the secrets the pieces of one field hold together, then keeps only the pieces from
  // the first place where a secret may begin that later text would complete.
  void Scan(std::vector<Piece>& pieces);
  // Writes the field's text (its pieces joined, each starting at starts[i]) back into its
  // pieces, each span of a secret replaced by the mask in the piece where it begins.
  void Rewrite(std::vector<Piece>& pieces, const std::vector<size_t>& starts,
               const std::string& text, const std::vector<SecretSpan>& spans);
  Held& HeldEvent(uint64_t seq) { return held_[seq - held_.front().seq]; }

  std::deque<Held> held_;
  std::map<std::string, std::vector<Piece>> open_;  // by field: the text that may begin a secret
  uint64_t next_seq_ = 0;
};

}  // namespace quirevo
