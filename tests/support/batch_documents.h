// Documents that show whether they were written whole, for the tests that kill a writer.
#pragma once

#include <string>

#include "util/json.h"

namespace quirevo::testing {

// A document of one generation for one file: its generation, and a body that repeats it.
inline std::string BatchDocument(int generation, int file) {
  Json body = Json::array();
  for (int i = 0; i < 200; ++i) body.push_back(generation * 1000 + file);
  return WriteJSONIndent(Json{{"generation", generation}, {"body", body}});
}

// The generation of a whole document, or -1 when it is torn or not parseable.
inline int GenerationOf(const std::string& text, int file) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object() || !parsed->contains("generation")) return -1;
  int generation = (*parsed)["generation"].get<int>();
  return text == BatchDocument(generation, file) ? generation : -1;
}

// The path of file f of a batch below dir, spread over seven folders.
inline std::string BatchPath(const std::string& dir, int f) {
  return dir + "/files/" + std::to_string(f % 7) + "/doc" + std::to_string(f) + ".json";
}

}  // namespace quirevo::testing
