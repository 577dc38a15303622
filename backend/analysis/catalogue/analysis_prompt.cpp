/*
 * Builds the system prompt around the entry catalogue and supplies the schema of the two function
 * tools offered to the model. Prompt and schema describe the same submission, with its fields,
 * entry types and summary length, so a change to one needs the same change in the other.
 */
#include "backend/analysis/catalogue/analysis_prompt.h"

#include <nlohmann/json.hpp>

namespace quorvane::analysis {

std::string build_system_prompt(const std::string& entry_catalog, bool vision_enabled) {
  std::string prompt;
  // Adds the newline itself, so a text that already ends in one leaves an extra blank line.
  auto line = [&](const std::string& text) { prompt += text + "\n"; };
  line("你是一名文件分析专家，任务是为目标目录当前层级的每个条目给出用途归纳与内容摘要。");
  line("## 已有信息");
  line("以下是当前分析范围内的条目列表，请直接基于它开展分析：");
  // The catalogue goes in unchanged and must already show the entry_ids, since the rules below
  // tell the model to use them.
  line(entry_catalog);
  line("");
  line("## 任务要求");
  // The tool names are spelt out in the prompt, not taken from SUBMIT_TOOL and READ_BATCH_TOOL;
  // renaming a constant means editing these texts too.
  line("1. 你的最终提交 **必须** 使用 submit_analysis_result 工具。");
  line("2. items 必须与当前分析范围内的条目一一对应，不得遗漏、不得新增、不得重复。");
  line("   每个 item 必须使用列表中的 entry_id 作为唯一标识，不要自行创造或修改 entry_id。");
  line("3. 每个 item 需要提供：entry_id、entry_type、suggested_purpose、summary。");
  line("   - entry_type 只能填写 file 或 dir。");
  line("   - suggested_purpose 填写整理用途或分类倾向，例如“财务票据”“项目素材”“待判断”。");
  line("   - summary 描述内容、结构或可观察到的线索，不要重复用途本身。");
  line("4. summary 要简洁，不超过四十字，概括核心主题、结构或主要信息。");
  // The word asked for here equals UNDETERMINED_PURPOSE and is one of the hedge words that
  // _validate_failed_image_probe_items() accepts.
  line("5. suggested_purpose 需要根据文件名和列表信息谨慎判断；信息不足时写 '待判断'，不要编造。");
  line(
      "6. 如果没有实际读取到内容或目录结构，summary 只能基于名称、扩展名或类型给出低置信度判断，不得写出具体内容细节。");
  line("");
  line("## 探查原则");
  line("- 除非名称和扩展名已经能明确用途，否则应探查内容。");
  line("- 需要探查时，使用 read_local_files_batch 一次性探查所有不明确的条目。");
  // The tool list is the same in both modes and mentions images either way, so with vision off it
  // is this bullet that tells the model not to probe them.
  if (vision_enabled) {
    line("- 对图片条目，先根据文件名判断；只有文件名不足以稳妥判断时，才用 read_local_files_batch 查看图片识别结果。");
    line("- 不要为了保险而查看每一张图片，名称已经足够明确的图片不要探查。");
  } else {
    line("- 当前未开启图片理解，图片文件只能根据文件名和扩展名判断，不要调用工具探查图片内容。");
  }
  line("  - 传入 entry_id → 返回该条目的内容摘要或目录结构。");
  line("- 不要反复调用工具，也不要探查那些名称已经能说明用途的条目。");
  line("- 上面的列表已经给出每个条目的 display_name 和类型，通常不需要额外探查。");
  return prompt;
}

const Json& analysis_tools() {
  // Built once, on the first call, and shared by reference from then on; a caller that wants to
  // alter it must copy it. A braced list made up of pairs that start with a string becomes a JSON
  // object, which is how the nested braces form the schema, while Json::array marks the real
  // lists.
  static const Json tools = Json::array({
      Json{
          {"type", "function"},
          {"function",
           {{"name", READ_BATCH_TOOL},
            {"description",
             "批量探查多个条目。传入 entry_id 则返回对应条目的内容摘要（支持文本、PDF、Word、Excel、PPT、图片描述、zip "
             "索引）；如果条目是文件夹，则返回其目录结构（最多两层）。当条目名称难以稳妥推断用途时才使用，尤其是截图、相机照片、"
             "纯编号图片这类仅凭文件名无法判断内容的图片。应一次性传入所有需要探查的条目。"},
            {"parameters",
             {{"type", "object"},
              {"properties",
               {{"entry_ids",
                 {{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"description", "要探查的条目标识列表，必须来自当前分析范围中的 entry_id"}}}}},
              {"required", Json::array({"entry_ids"})}}}}}},
      Json{
          {"type", "function"},
          {"function",
           {{"name", SUBMIT_TOOL},
            {"description",
             "提交当前分析范围条目的结构化分析结果。items 必须与当前分析范围中的条目一一对应，并使用 entry_id 作为唯一标识。"},
            {"parameters",
             {{"type", "object"},
              {"properties",
               {{"items",
                 {{"type", "array"},
                  {"items",
                   {{"type", "object"},
                    {"properties",
                     {{"entry_id",
                       {{"type", "string"}, {"description", "条目标识，必须来自当前分析范围中的 entry_id"}}},
                      {"entry_type",
                       {{"type", "string"}, {"enum", Json::array({"file", "dir"})}, {"description", "条目类型"}}},
                      {"suggested_purpose", {{"type", "string"}, {"description", "建议用途分类"}}},
                      {"summary", {{"type", "string"}, {"description", "不超过四十字的内容摘要"}}}}},
                    {"required", Json::array({"entry_id", "entry_type", "suggested_purpose", "summary"})}}}}}}},
              {"required", Json::array({"items"})}}}}}},
  });
  return tools;
}

}  // namespace quorvane::analysis
