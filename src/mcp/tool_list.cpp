// The tools' descriptions and JSON Schemas, as tools/list gives them.
#include "mcp/tools.h"

namespace quirevo::mcp {
namespace {

Json StringType(const std::string& description) {
  return Json{{"type", "string"}, {"description", description}};
}

Json StringList(const std::string& description) {
  return Json{{"type", "array"}, {"items", Json{{"type", "string"}}}, {"description", description}};
}

// Exactly two integers, since both bounds are 2: [12, 30] fits, [12] does not.
Json LineRange() {
  return Json{
      {"type", "array"}, {"items", Json{{"type", "integer"}}}, {"minItems", 2}, {"maxItems", 2}};
}

// Each name in required should also be a key of properties. Further keys are still allowed, as
// JSON Schema permits them unless told otherwise.
Json Object(Json properties, Json required) {
  return Json{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// Describes what NoticesJson in tools.cpp builds: it writes both keys for every notice, so both
// are required.
Json NoticeList() {
  return Json{{"type", "array"},
              {"description", "references that could not be used, and why"},
              {"items", Object(Json{{"path", Json{{"type", "string"}}},
                                    {"reason", Json{{"type", "string"}}}},
                               Json::array({"path", "reason"}))}};
}

// Where a stretch lies: lines of the file's text, pages where the document has them.
Json PlaceProperties(Json properties) {
  // Neither key becomes required here; the caller decides that in the list it passes to Object. A
  // file without pages can thus leave page out.
  properties["lines"] = LineRange();
  properties["page"] = LineRange();
  return properties;
}

// read_only is what each tool tells the client about itself: it is false for the two that may
// index files, true for the two that only look things up.
Json Tool(const char* name, const char* title, const char* description, Json input, Json output,
          bool read_only) {
  return Json{{"name", name},
              {"title", title},
              {"description", description},
              {"inputSchema", std::move(input)},
              {"outputSchema", std::move(output)},
              {"annotations", Json{{"readOnlyHint", read_only}, {"openWorldHint", false}}}};
}

Json SearchFilesTool() {
  // lines is not required, because PassageJson adds the citation's fields only for a passage that
  // has one.
  Json passage = Object(PlaceProperties(Json{{"path", Json{{"type", "string"}}},
                                             {"chunk_id", Json{{"type", "string"}}},
                                             {"summary", Json{{"type", "string"}}},
                                             {"text", Json{{"type", "string"}}}}),
                        Json::array({"path", "chunk_id", "text"}));
  // Marked as not read-only because a search may index new or changed files first. SearchFiles
  // takes an absent or empty paths as the whole library.
  return Tool(
      "search_files", "Search files",
      "Finds the passages of the user's files that answer a question. Files and folders named in "
      "paths are indexed first when they are new or changed; \"all\" or no paths searches every "
      "indexed file. Returns each passage with its path, lines (and pages for documents), chunk "
      "id and text, plus notices for paths that could not be used.",
      Object(Json{{"question", StringType("what to look for, in the user's words")},
                  {"paths", StringList("absolute paths of files or folders, or \"all\" for the "
                                       "whole library (the default)")}},
             Json::array({"question"})),
      Object(Json{{"passages", Json{{"type", "array"}, {"items", passage}}},
                  {"notices", NoticeList()}},
             Json::array({"passages", "notices"})),
      false);
}

Json ReadPassageTool() {
  return Tool("read_passage", "Read a passage",
              "Reads one passage of an indexed file: a chunk by its id (as search_files gave it), "
              "or the lines start_line to end_line of the file's text (at most 2000).",
              Object(Json{{"path", StringType("the indexed file's absolute path")},
                          {"chunk_id", StringType("a chunk id such as chunk_001")},
                          {"start_line", Json{{"type", "integer"}, {"minimum", 1}}},
                          {"end_line", Json{{"type", "integer"}, {"minimum", 1}}}},
                     Json::array({"path"})),
              Object(PlaceProperties(Json{{"path", Json{{"type", "string"}}},
                                          {"chunk_id", Json{{"type", "string"}}},
                                          {"text", Json{{"type", "string"}}}}),
                     Json::array({"path", "lines", "text"})),
              true);
}

Json ListLibraryTool() {
  // ListLibraryTool in tools.cpp writes all five keys; the three required ones are promised to
  // clients and must not be dropped there.
  Json file = Object(Json{{"path", Json{{"type", "string"}}},
                          {"summary", Json{{"type", "string"}}},
                          {"chunks", Json{{"type", "integer"}}},
                          {"size", Json{{"type", "integer"}}},
                          {"indexed_at", Json{{"type", "string"}}}},
                     Json::array({"path", "summary", "chunks"}));
  // No argument is required: without folder, ListLibrary is given an empty string.
  return Tool(
      "list_library", "List the library",
      "Lists the indexed files with their summaries, optionally only those below a folder.",
      Object(Json{{"folder", StringType("only files below this folder")}}, Json::array()),
      Object(Json{{"files", Json{{"type", "array"}, {"items", file}}}}, Json::array({"files"})),
      true);
}

Json IndexPathsTool() {
  // The outcomes must match the strings IndexNow passes on, and it counts failures by the exact
  // word "failed". reason is optional because it is written only when not empty.
  Json file = Object(
      Json{{"path", Json{{"type", "string"}}},
           {"outcome",
            Json{{"type", "string"}, {"enum", Json::array({"indexed", "unchanged", "failed"})}}},
           {"reason", Json{{"type", "string"}}}},
      Json::array({"path", "outcome"}));
  // Unlike in search_files, paths has no default: IndexNow refuses a missing or empty list.
  return Tool("index_paths", "Index files",
              "Indexes files and folders now (only what is new or changed), reporting progress "
              "per file. Returns each file's outcome (indexed, unchanged, or failed with the "
              "reason) and notices.",
              Object(Json{{"paths", StringList("absolute paths of files or folders")}},
                     Json::array({"paths"})),
              Object(Json{{"files", Json{{"type", "array"}, {"items", file}}},
                          {"failed", Json{{"type", "integer"}}},
                          {"notices", NoticeList()}},
                     Json::array({"files", "failed", "notices"})),
              false);
}

}  // namespace

// The names must match those CallTool in tools.cpp compares: a tool listed here without a branch
// there would be answered with "unknown tool".
Json ToolList() {
  return Json::array({SearchFilesTool(), ReadPassageTool(), ListLibraryTool(), IndexPathsTool()});
}

}  // namespace quirevo::mcp
