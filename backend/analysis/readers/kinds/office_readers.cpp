// Word (.docx) and presentation (.pptx) text from their XML parts.
#include <string>
#include <vector>

#include "backend/analysis/readers/kinds/kinds.h"
#include "backend/analysis/readers/kinds/ooxml_parts.h"
#include "backend/analysis/readers/preview_text.h"

namespace quorvane::analysis::kinds {
namespace {

using ooxml::child;
using ooxml::local_name;

// Word paragraphs in document order; a paragraph inside another one (a text
// box) counts as its own paragraph. `add` returns false to stop.
class ParagraphWalker {
 public:
  // `current` is the paragraph that receives text, or null outside a paragraph, where text is
  // dropped. A nested paragraph is handed to `add` before the one around it, as the outer one is
  // complete only after its children: A, a box with B, then C gives "B" and then "AC". False
  // passes up through every level.
  template <typename Add>
  bool walk(const pugi::xml_node& node, std::string* current, Add& add) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      std::string_view name = local_name(c);
      if (name == "p") {
        std::string paragraph;
        if (!walk(c, &paragraph, add)) return false;
        if (!add(paragraph)) return false;
      } else if (name == "t") {
        if (current) *current += c.text().get();
      } else if (name == "tab") {
        if (current) *current += "\t";
      } else if (name == "br" || name == "cr") {
        if (current) *current += "\n";
      } else if (name == "delText" || name == "instrText") {
        // deleted revisions and field codes are not the document's text
      } else if (!walk(c, current, add)) {
        // Any other element, such as a run, a link or a table, is looked through with the same
        // `current`, so its text joins the paragraph around it.
        return false;
      }
    }
    return true;
  }
};

// Text of a DrawingML text body: runs and fields per paragraph, paragraphs
// joined by line feeds.
std::string text_body(const pugi::xml_node& body) {
  // Runs "a" and "b", a break and a run "c" give "ab\nc". An empty paragraph still adds its line
  // feed, and a null body gives an empty string.
  std::string out;
  bool first = true;
  for (pugi::xml_node p = body.first_child(); p; p = p.next_sibling()) {
    if (local_name(p) != "p") continue;
    if (!first) out += "\n";
    first = false;
    for (pugi::xml_node r = p.first_child(); r; r = r.next_sibling()) {
      std::string_view name = local_name(r);
      if (name == "r" || name == "fld")
        out += child(r, "t").text().get();
      else if (name == "br")
        out += "\n";
    }
  }
  return out;
}

// Adds one entry per text shape and one per table row, in stored order. Shapes without text add
// nothing, which lets read_pptx recognise a slide without text.
void collect_shapes(const pugi::xml_node& tree, std::vector<std::string>& parts) {
  for (pugi::xml_node shape = tree.first_child(); shape; shape = shape.next_sibling()) {
    std::string_view name = local_name(shape);
    if (name == "sp") {
      if (pugi::xml_node body = child(shape, "txBody")) {
        std::string text = strip_text(text_body(body));
        if (!text.empty()) parts.push_back(text);
      }
    } else if (name == "graphicFrame") {
      // Each step on a null node gives null again, so a frame that holds something other than a
      // table simply has no rows.
      pugi::xml_node table = child(child(child(shape, "graphic"), "graphicData"), "tbl");
      for (pugi::xml_node row = table.first_child(); row; row = row.next_sibling()) {
        if (local_name(row) != "tr") continue;
        std::string line;
        for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
          if (local_name(cell) != "tc") continue;
          std::string text = strip_text(text_body(child(cell, "txBody")));
          if (text.empty()) continue;
          // Empty cells are left out with their separator: "A", "" and "C" become "A | C", so
          // positions do not tell the column.
          line += (line.empty() ? "" : " | ") + text;
        }
        if (!line.empty()) parts.push_back(line);
      }
    } else if (name == "grpSp") {
      // Groups nest, and their members are collected at the group's place in the order.
      collect_shapes(shape, parts);
    }
  }
}

}  // namespace

std::string read_docx(const std::filesystem::path& p, long long max_chars, const std::string* whole) {
  try {
    ZipArchive zip(p, whole);
    pugi::xml_document doc;
    ooxml::load_part(zip, "word/document.xml", doc, "Word document");
    std::string text;
    std::size_t collected = 0;
    auto add = [&](const std::string& paragraph) {
      // The paragraph that reaches the limit is kept whole: with a limit of 10, paragraphs of 6
      // and 8 characters count 7 and then 16, and both stay.
      text += paragraph + "\n";
      collected += char_count(paragraph) + 1;
      return static_cast<long long>(collected) < max_chars;
    };
    ParagraphWalker walker;
    // The result is not needed, since false only means that the limit was reached.
    walker.walk(child(child(doc, "document"), "body"), nullptr, add);
    return strip_text(text);
  } catch (const std::exception& e) {
    return std::string("读取 Word 失败: ") + e.what();
  }
}

std::string read_pptx(const std::filesystem::path& p, long long max_chars, const std::string* whole) {
  try {
    ZipArchive zip(p, whole);
    pugi::xml_document presentation;
    ooxml::load_part(zip, "ppt/presentation.xml", presentation, "presentation");
    auto rels = ooxml::relationships(zip, "ppt/presentation.xml");
    std::vector<std::string> slide_parts;
    for (pugi::xml_node id = child(child(presentation, "presentation"), "sldIdLst").first_child(); id;
         id = id.next_sibling()) {
      if (local_name(id) != "sldId") continue;
      auto rel = rels.find(id.attribute("r:id").value());
      // An id without a relationship keeps an empty place, so the page count and the numbers of
      // later slides stay right: with the second of three unresolved, the last is still "[Slide
      // 3]".
      slide_parts.push_back(rel == rels.end() ? std::string() : rel->second);
    }
    const std::string count = std::to_string(slide_parts.size());
    std::vector<std::string> blocks;
    std::size_t total = 0;
    for (std::size_t i = 0; i < slide_parts.size(); ++i) {
      if (slide_parts[i].empty()) continue;
      pugi::xml_document slide;
      ooxml::load_part(zip, slide_parts[i], slide, "slide");
      std::vector<std::string> parts;
      collect_shapes(child(child(child(slide, "sld"), "cSld"), "spTree"), parts);
      if (parts.empty()) continue;
      std::string block = "[Slide " + std::to_string(i + 1) + "]";
      for (const auto& part : parts) block += "\n" + part;
      // Counts characters, not bytes, and leaves out the blank lines between blocks. The block
      // that reaches the limit is kept whole.
      total += char_count(block);
      blocks.push_back(std::move(block));
      if (static_cast<long long>(total) >= max_chars) break;
    }
    // The count covers the whole slide list, even when the loop stopped early.
    if (blocks.empty()) return "PowerPoint 演示文稿（共 " + count + " 页，未提取到纯文本内容）";
    std::string out = "PowerPoint 演示文稿（共 " + count + " 页）:\n";
    for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n\n" : "") + blocks[i];
    return out;
  } catch (const std::exception& e) {
    return std::string("读取 PPT 失败: ") + e.what();
  }
}

}  // namespace quorvane::analysis::kinds
