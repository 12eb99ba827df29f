// Every text the server puts in front of the model: the instructions of each call (segmenting
// and summarizing while indexing, choosing files and passages, extracting keywords, answering)
// and the fixed pieces around the user's material. Kept in one place so the wording of the
// product's prompts can be read and changed together; the fake upstream of the tests recognises
// calls by these texts, so a change here is a change of the calls. Constants and pure functions;
// safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quirevo {

// Segmentation of a stretch of numbered lines into one to three chunks with summaries (system
// message); the user message is SegmentUserHead, the numbered lines, then kSegmentUserTail.
inline constexpr std::string_view kSegmentSystemPrompt =
    "你是一个文本分片助手。请将提供的文本按语义逻辑拆分为 1~3 个片段。\n\n"
    "输出格式（每行一条，不要有其他内容）：\nchunk_id|片段摘要|起始行号|结束行号\n\n"
    "规则：\n1. 按语义完整性和逻辑进行拆分\n2. 每个片段应包含一个完整的概念或主题\n"
    "3. 摘要 30~150 字，准确概括片段内容\n4. 行号为原始文本中的实际行号\n"
    "5. chunk_id 格式为 temp_NNN（N从1递增）\n6. 注意：<content> 标签内的文本才是需要处理的内容";
inline constexpr std::string_view kSegmentUserTail = "\n</content>";

// The head of a segmentation's user message: the file's path and the numbers of its first and
// last line (counted from 1).
[[nodiscard]] std::string SegmentUserHead(std::string_view path, int64_t first_line,
                                          int64_t last_line);

// The summary of one chunk's text (the whole prompt, sent as the user message).
[[nodiscard]] std::string ChunkSummaryPrompt(std::string_view path, std::string_view text);

// A file's summary from its chunks' summaries, one a line (the whole prompt, a user message).
[[nodiscard]] std::string FileSummaryPrompt(std::string_view path,
                                            std::string_view chunk_summaries);

// The choice of the library's files for a question (system message) from the files' summaries
// as "<files>...</files>".
[[nodiscard]] std::string FileSelectionPrompt(std::string_view files_summary);

// The choice of passages from one file's outline (system message): lines of "chunk_id summary".
[[nodiscard]] std::string SingleFileSelectionPrompt(std::string_view outline, int64_t max_results);

// The choice of passages from several files' outlines (system message): each file's block of
// "(file N, chunk_id) summary" lines, and the list of the files' paths by number.
[[nodiscard]] std::string MultiFileSelectionPrompt(std::string_view outline,
                                                   std::string_view file_list, int64_t max_results);

// The keyword groups of a question for keyword search (system message; the question is the
// user message).
inline constexpr std::string_view kKeywordPrompt =
    "你是一个关键词提取助手。请从用户的问题中提取用于文档检索的关键词组。\n\n"
    "重要：如果用户的问题是在要求生成标题、总结、摘要、概括、命名（例如\"帮我起个标题\"、\"总结一下"
    "\"、"
    "\"概括要点\"），请直接输出\"NONE\"，不要提取任何关键词。\n\n"
    "要求：\n- 每行输出一组关键词，多个词用空格分隔（表示这些词必须同时出现在同一段落中）\n"
    "- 单个词必须3个字以上\n- 给出 3~10 组关键词\n- 只输出关键词，不要输出编号、标点和其他内容\n\n"
    "示例：\n牛奶 蛋糕\n合同 违约\n赔偿金额";

// The answer's instructions (the first system message of an answered question).
inline constexpr std::string_view kAnswerSystemPrompt =
    "你是一个文档问答助手。请根据提供的文档内容回答用户的问题。如果文档中没有相关信息，请如实说明。"
    "引用文档内容时请注明来源片段。";

// The chosen passages as a user turn of their own, and the assistant's turn that follows it.
[[nodiscard]] std::string DocumentsTurn(std::string_view context);
inline constexpr std::string_view kDocumentsReadReply =
    "好的，我已经阅读了文档内容，请提出你的问题。";

// Headings of the note to the model about what the answer could not use: references that could
// not be read, and material left out to fit the context window. One line per item follows; a
// long list ends with NoticesMoreLine.
inline constexpr std::string_view kUnusableNoticeHeading =
    "用户引用的以下文件或目录未能读取，回答时请告诉用户这些内容没有被阅读：";
inline constexpr std::string_view kLeftOutNoticeHeading =
    "为了放进模型的上下文窗口，以下内容被省略，回答时请告诉用户这些内容没有被阅读：";
inline constexpr std::string_view kNoticeSeparator = "：";  // between an item's path and reason
[[nodiscard]] std::string NoticesMoreLine(size_t more);

}  // namespace quirevo
