/*
 * Fills fixed Chinese templates with the caller's paths, text and limits. Arguments go in
 * verbatim, so braces inside them are not read as placeholders. The two passage-selection
 * templates dictate reply formats that the retriever parses, so wording and parser must change
 * together.
 */
#include "service/prompts.h"

#include <fmt/format.h>

namespace quirevo {

// Leaves the content tag open for the numbered lines; kSegmentUserTail closes it.
std::string SegmentUserHead(std::string_view path, int64_t first_line, int64_t last_line) {
  return fmt::format("文件路径：{}\n\n<content>\n待处理文本（第 {} ~ {} 行）：\n", path, first_line,
                     last_line);
}

std::string ChunkSummaryPrompt(std::string_view path, std::string_view text) {
  return fmt::format(
      "请用50-150字概括以下文件内容的核心要点，直接输出摘要，不要其他内容。\n\n文件：{}\n\n"
      "<content>\n{}\n</content>",
      path, text);
}

std::string FileSummaryPrompt(std::string_view path, std::string_view chunk_summaries) {
  return fmt::format(
      "你是一个文档摘要助手。请为以下文件生成一段简洁的摘要（50-150字），概括文件的主要内容。\n\n"
      "<file_path>{}</file_path>\n<chunk_summaries>\n{}\n</chunk_summaries>\n\n"
      "请直接输出摘要文本，不要输出其他内容。",
      path, chunk_summaries);
}

std::string FileSelectionPrompt(std::string_view files_summary) {
  return fmt::format(
      "你是一个文档检索助手。以下是系统中所有已处理文件的摘要：\n\n<files_summary>\n{}\n"
      "</files_summary>\n\n请根据用户的问题，列出最相关的文件路径，每行一个，最多 5 个。\n"
      "只输出文件路径，不要输出其他内容。",
      files_summary);
}

std::string SingleFileSelectionPrompt(std::string_view outline, int64_t max_results) {
  // parseChunkIDs reads only a reply line's last blank-separated field, so the id must come last;
  // titles may hold spaces.
  return fmt::format(
      "你是一个文档检索助手。以下是文档的索引大纲：\n\n<outline>\n{}\n</outline>\n\n"
      "请根据用户的问题，按相关性从高到低列出最相关的片段。\n每行输出格式：检索标题 chunk_id\n"
      "- 检索标题：3~10个字的简短概括\n最多 {} 个结果，不要输出任何其他内容。",
      outline, max_results);
}

std::string MultiFileSelectionPrompt(std::string_view outline, std::string_view file_list,
                                     int64_t max_results) {
  // CitationPattern matches this parenthesised form: "(file 3, chunk_2)" looks up chunk_2 of file
  // 3, numbered as in file_list.
  return fmt::format(
      "你是一个文档检索助手。以下是多个文档的索引大纲：\n\n<outline>\n{}\n</outline>\n\n"
      "文件路径：\n{}\n\n请根据用户的问题，按相关性从高到低列出最相关的片段。\n"
      "每行输出格式：检索标题 (file N, chunk_id)\n- 检索标题：3~10个字的简短概括\n"
      "- N 是文件编号，chunk_id 是片段ID\n最多 {} 个结果，不要输出任何其他内容。\n\n"
      "示例：\n检索标题1 (file 3, chunk_2)\n检索标题2 (file 1, chunk_3)\n...\n",
      outline, file_list, max_results);
}

std::string DocumentsTurn(std::string_view context) {
  return fmt::format("以下是相关文档内容：\n\n<document_content>\n{}\n</document_content>",
                     context);
}

// Starts with the newline that ends the previous item; 3 gives "- 另有 3 项".
std::string NoticesMoreLine(size_t more) { return fmt::format("\n- 另有 {} 项", more); }

}  // namespace quirevo
