#pragma once
// Reading the XML parts of an Office Open XML package (.docx, .pptx,
// .xlsx): parts parsed with pugixml, element names compared without their
// namespace prefix, relationship targets resolved to part names. Internal
// to the Office readers; includes pugixml, so only their .cpp files use it.
// Thread-safe: stateless helpers over caller-owned documents.
#include <pugixml.hpp>

#include <map>
#include <string>
#include <string_view>

#include "backend/analysis/readers/kinds/zip_archive.h"

namespace quorvane::analysis::ooxml {

// "w:p" -> "p".
std::string_view local_name(const pugi::xml_node& node);
// First child element with the local name.
pugi::xml_node child(const pugi::xml_node& node, std::string_view local);

// The part parsed; throws std::runtime_error naming `what` when it is
// missing or not well-formed XML.
void load_part(const ZipArchive& zip, const std::string& part, pugi::xml_document& doc, const char* what);
// Relationship id -> part name for the part `part` (its _rels file); empty
// when it has none.
std::map<std::string, std::string> relationships(const ZipArchive& zip, const std::string& part);

}  // namespace quorvane::analysis::ooxml
