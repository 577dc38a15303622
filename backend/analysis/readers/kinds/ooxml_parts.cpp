/*
 * Finds and parses the XML parts of an Office zip package and follows the links between them.
 * Relationship targets are resolved to full part names, which can be passed straight back to
 * load_part. That function throws when a part is absent or malformed, whereas relationships then
 * answers with an empty map. Elements are matched without their namespace prefix, so a document
 * may choose its own.
 */
#include "backend/analysis/readers/kinds/ooxml_parts.h"

#include <stdexcept>
#include <vector>

namespace quorvane::analysis::ooxml {
namespace {

// "word/../media/a.png" -> "media/a.png"; a leading "/" is the package root.
std::string resolve_target(const std::string& base_dir, const std::string& target) {
  std::string joined = !target.empty() && target.front() == '/' ? target.substr(1) : base_dir + target;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t slash = joined.find('/', start);
    std::string part = joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      // At the package root there is nothing to remove, so a surplus ".." is ignored.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
  return out;
}

}  // namespace

std::string_view local_name(const pugi::xml_node& node) {
  // The view points into the document's own storage and must not outlive it.
  std::string_view name = node.name();
  if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == local) return c;
  // A null node has no children either, so calls can be nested and only the last result tested.
  return {};
}

void load_part(const ZipArchive& zip, const std::string& part, pugi::xml_document& doc, const char* what) {
  std::optional<std::string> bytes = zip.read(part);
  if (!bytes) throw std::runtime_error(std::string("missing ") + part + ": not a " + what);
  // pugixml parses its own copy of the buffer, so `doc` stays valid after `bytes` is gone.
  pugi::xml_parse_result parsed = doc.load_buffer(bytes->data(), bytes->size());
  if (!parsed) throw std::runtime_error(part + ": " + parsed.description());
}

std::map<std::string, std::string> relationships(const ZipArchive& zip, const std::string& part) {
  std::string dir, name = part;
  if (auto slash = part.rfind('/'); slash != std::string::npos) {
    dir = part.substr(0, slash + 1);
    name = part.substr(slash + 1);
  }
  std::map<std::string, std::string> out;
  // For "ppt/presentation.xml" this is "ppt/_rels/presentation.xml.rels".
  std::optional<std::string> bytes = zip.read(dir + "_rels/" + name + ".rels");
  if (!bytes) return out;
  pugi::xml_document doc;
  if (!doc.load_buffer(bytes->data(), bytes->size())) return out;
  for (pugi::xml_node rel = child(doc, "Relationships").first_child(); rel; rel = rel.next_sibling()) {
    if (local_name(rel) != "Relationship") continue;
    // External targets lie outside the package and name no part.
    if (std::string_view(rel.attribute("TargetMode").value()) == "External") continue;
    out[rel.attribute("Id").value()] = resolve_target(dir, rel.attribute("Target").value());
  }
  return out;
}

}  // namespace quorvane::analysis::ooxml
