/*
 * Masks secrets in a stream's JSON events, even when one is spread over several. Take moves each
 * document into held_ and passes its strings under a delta to Scan, which joins them with earlier
 * pieces of the same path; what stays in open_ decides which events wait. Those pieces point into
 * the documents in held_, so a document leaves only once no piece refers to it.
 */
#include "llm/stream_redaction.h"

#include <algorithm>
#include <utility>

#include "util/redact.h"

namespace quirevo {
namespace {

struct Field {
  std::string path;
  Json* text;
};

// The path of an array's item: its "index" when it has one (a choice, a tool call), so the
// pieces of one choice are joined even when the array of each event holds only that choice.
std::string ItemName(const Json& item, size_t position) {
  if (item.is_object()) {
    auto index = item.find("index");
    if (index != item.end() && index->is_number_integer()) {
      // The # keeps an index apart from a position: index 2 in slot 0 gives "#2", while an item
      // without an index in slot 2 gives "2".
      return "#" + std::to_string(index->get<int64_t>());
    }
  }
  return std::to_string(position);
}

// Every string of the document with its path ("/choices/#0/delta/content"), found without
// recursion.
std::vector<Field> Strings(Json& doc) {
  std::vector<Field> found;
  std::vector<Field> open = {{"", &doc}};
  while (!open.empty()) {
    Field at = std::move(open.back());
    open.pop_back();
    Json& v = *at.text;
    if (v.is_string()) {
      found.push_back(std::move(at));
    } else if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it)
        open.push_back({at.path + "/" + it.key(), &*it});
    } else if (v.is_array()) {
      for (size_t i = 0; i < v.size(); ++i)
        open.push_back({at.path + "/" + ItemName(v[i], i), &v[i]});
    }
  }
  return found;
}

bool Streamed(std::string_view path) { return path.find("/delta/") != std::string_view::npos; }

}  // namespace

bool StreamRedaction::Take(std::string_view payload, Json& doc, std::vector<Event>& out) {
  bool nothing_held = held_.empty();
  // The payload is copied only when the event stays: most events leave at once.
  held_.push_back({next_seq_++, std::string(), std::move(doc), false});
  Held& event = held_.back();
  for (Field& field : Strings(event.doc)) {
    if (!Streamed(field.path)) {
      if (auto redacted = RedactIfNeeded(field.text->get_ref<const std::string&>())) {
        *field.text = std::move(*redacted);
        event.changed = true;
      }
      continue;
    }
    std::vector<Piece>& pieces = open_[field.path];
    pieces.push_back({event.seq, field.text});
    Scan(pieces);
    // No empty vector may stay in open_, because front() is called on each one below.
    if (pieces.empty()) open_.erase(field.path);
  }
  // next_seq_ is already past this event, so with nothing open all held events leave. With 5, 6
  // and 7 held and the oldest open piece in 6, only 5 leaves; 7 waits too, which keeps the order.
  uint64_t keep_from = next_seq_;
  for (const auto& [path, pieces] : open_) keep_from = std::min(keep_from, pieces.front().seq);
  if (nothing_held && keep_from == next_seq_ && !event.changed) {
    doc = std::move(event.doc);
    held_.pop_back();
    return true;
  }
  event.payload = payload;
  while (!held_.empty() && held_.front().seq < keep_from) {
    Held& first = held_.front();
    out.push_back(
        {first.changed ? WriteJSON(first.doc) : std::move(first.payload), std::move(first.doc)});
    held_.pop_front();
  }
  return false;
}

void StreamRedaction::Finish(std::vector<Event>& out) {
  // Dropped first, as the pieces point into documents that are moved out next.
  open_.clear();
  for (Held& h : held_) {
    out.push_back({h.changed ? WriteJSON(h.doc) : std::move(h.payload), std::move(h.doc)});
  }
  held_.clear();
}

void StreamRedaction::Scan(std::vector<Piece>& pieces) {
  auto join = [&pieces](std::vector<size_t>& starts) {
    std::string text;
    starts.clear();
    for (const Piece& p : pieces) {
      starts.push_back(text.size());
      text += p.text->get_ref<const std::string&>();
    }
    return text;
  };
  std::vector<size_t> starts;
  std::string text = join(starts);
  if (std::vector<SecretSpan> spans = FindSecrets(text); !spans.empty()) {
    Rewrite(pieces, starts, text, spans);
    text = join(starts);
  }
  size_t from = SecretStartAtEnd(text);
  if (from == std::string::npos) {
    pieces.clear();
    return;
  }
  // Finds the last piece that starts at or before from: with starts 0, 2, 4 and from 3, the piece
  // at 2 becomes the first one kept.
  size_t first = 0;
  while (first + 1 < pieces.size() && starts[first + 1] <= from) ++first;
  pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(first));
}

void StreamRedaction::Rewrite(std::vector<Piece>& pieces, const std::vector<size_t>& starts,
                              const std::string& text, const std::vector<SecretSpan>& spans) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    size_t begin = starts[i];
    size_t end = i + 1 < pieces.size() ? starts[i + 1] : text.size();
    std::string kept;
    size_t at = begin;
    // Relies on spans in ascending order, as at only moves forward. For pieces "key=ab" and "cd!"
    // with a secret at 4 to 8, the first becomes "key=" plus the mask and the second "!".
    for (const SecretSpan& span : spans) {
      if (span.end <= begin || span.begin >= end) continue;
      if (span.begin > at) kept.append(text, at, span.begin - at);
      // The mask goes where the secret began; the pieces that only continue it lose their part.
      if (span.begin >= begin) kept.append(kRedactedMask);
      at = std::min(span.end, end);
    }
    kept.append(text, at, end - at);
    if (kept == pieces[i].text->get_ref<const std::string&>()) continue;
    *pieces[i].text = std::move(kept);
    // The lookup by seq works because held_ has no gaps and an event with an open piece has not
    // left it.
    HeldEvent(pieces[i].seq).changed = true;
  }
}

}  // namespace quirevo
