/*
 * Writes and reads two small JSON records: the icon backup manifest and the custom icon value.
 * read_manifest feeds the parser's events to ManifestReader, which tracks nesting in depth_ and
 * fills the manifest straight from values at the top level. It accepts an object with the known
 * keys or an array with the same values in kKeys order. The first callback to return false stops
 * the parse, and its reason in fault becomes the ManifestFault.
 */
#include "desktop/src/icon_apply/formats/backup_manifest.h"

#include <array>
#include <nlohmann/json.hpp>

#include "backend/shared/core/json.h"
#include "backend/shared/core/json_dump.h"
#include "backend/shared/core/json_parse.h"

namespace quorvane::desktop {

namespace {

// The order is part of the format: a key's index selects its field, its seen_ flag and its place
// in the array form.
constexpr std::array<const char*, 5> kKeys = {"folder_path", "desktop_ini_content", "managed_icon_backup_name",
                                              "original_icon_relative_path", "original_icon_backup_name"};

// Index 0 gives null because folder_path is a plain string; callers must handle it before
// dereferencing.
std::optional<std::string>* field(IconBackupManifest& m, size_t index) {
  switch (index) {
    case 1: return &m.desktop_ini_content;
    case 2: return &m.managed_icon_backup_name;
    case 3: return &m.original_icon_relative_path;
    case 4: return &m.original_icon_backup_name;
    default: return nullptr;
  }
}

// Reads the manifest without building a document: only the top level is
// looked at, and an unknown key's value is skipped however deep it goes.
class ManifestReader : public nlohmann::json_sax<Json> {
 public:
  IconBackupManifest manifest;
  std::string fault;

  bool null() override { return scalar(Kind::Null, {}); }
  bool boolean(bool) override { return scalar(Kind::Other, {}); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other, {}); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other, {}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other, {}); }
  bool string(string_t& value) override { return scalar(Kind::String, value); }
  bool binary(binary_t&) override { return scalar(Kind::Other, {}); }

  bool start_object(std::size_t) override { return open(Mode::Object); }
  bool start_array(std::size_t) override { return open(Mode::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    // Keys at greater depth belong to a skipped value. current_ at -1 marks an unknown key, so
    // slot() ignores what follows until the next top-level key.
    if (depth_ != 1) return true;
    current_ = -1;
    for (size_t i = 0; i < kKeys.size(); ++i)
      if (name == kKeys[i]) current_ = static_cast<int>(i);
    // Only known keys are checked for duplicates; an unknown one may repeat.
    if (current_ >= 0 && seen_[static_cast<size_t>(current_)]) return refuse("键 " + name + " 出现了两次");
    if (current_ >= 0) seen_[static_cast<size_t>(current_)] = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
    size_t close = what.find("] ");
    fault = close == std::string::npos ? what : what.substr(close + 2);
    return false;
  }

 private:
  enum class Mode { None, Object, Array };
  enum class Kind { Null, String, Other };

  bool refuse(std::string why) {
    fault = std::move(why);
    return false;
  }

  // A value that belongs to the record: the top-level object's member or
  // the top-level array's element.
  std::optional<size_t> slot() {
    if (depth_ != 1) return std::nullopt;
    if (mode_ == Mode::Object) {
      if (current_ < 0) return std::nullopt;
      return static_cast<size_t>(current_);
    }
    // Counting here means slot() must be called just once per value, or later elements would land
    // in the wrong field.
    return position_++;
  }

  bool scalar(Kind kind, const std::string& value) {
    if (depth_ == 0) return refuse("清单必须是一个对象");
    auto index = slot();
    if (!index) return true;
    if (*index >= kKeys.size()) return refuse("数组形式的清单多于 5 个值");
    const char* name = kKeys[*index];
    if (kind == Kind::String) {
      if (*index == 0)
        manifest.folder_path = value;
      else
        *field(manifest, *index) = value;
      // In an object key() has already set the flag; an array has no keys, so it is set here.
      if (mode_ == Mode::Array) seen_[*index] = true;
      return true;
    }
    // null leaves the optional field unset, the same result as leaving the key out of an object.
    if (kind == Kind::Null && *index != 0) {
      if (mode_ == Mode::Array) seen_[*index] = true;
      return true;
    }
    return refuse(std::string("键 ") + name + (*index == 0 ? " 必须是字符串" : " 必须是字符串或 null"));
  }

  bool open(Mode mode) {
    // The outermost bracket sets the form. Below it, a container where a record value belongs is
    // refused, while one under an unknown key just raises depth_.
    if (depth_ == 0) {
      mode_ = mode;
    } else if (auto index = slot()) {
      if (*index >= kKeys.size()) return refuse("数组形式的清单多于 5 个值");
      return refuse(std::string("键 ") + kKeys[*index] + (*index == 0 ? " 必须是字符串" : " 必须是字符串或 null"));
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    // The completeness checks wait for the outermost bracket. ["/a", null] fails with position_ at
    // 2, while an object fails here only for a missing folder_path, since the other keys are
    // optional.
    if (depth_ != 0) return true;
    if (mode_ == Mode::Array && position_ != kKeys.size())
      return refuse("数组形式的清单应有 5 个值，实际有 " + std::to_string(position_) + " 个");
    if (!seen_[0]) return refuse("缺少键 folder_path");
    return true;
  }

  Mode mode_ = Mode::None;
  int depth_ = 0;
  int current_ = -1;
  size_t position_ = 0;
  std::array<bool, 5> seen_{};
};

}  // namespace

std::string write_manifest(const IconBackupManifest& m) {
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j[kKeys[0]] = m.folder_path;
  j[kKeys[1]] = optional(m.desktop_ini_content);
  j[kKeys[2]] = optional(m.managed_icon_backup_name);
  j[kKeys[3]] = optional(m.original_icon_relative_path);
  j[kKeys[4]] = optional(m.original_icon_backup_name);
  // Invalid UTF-8 is replaced, where the default handler would throw.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::variant<IconBackupManifest, ManifestFault> read_manifest(std::string_view bytes) {
  // The parser itself would skip this mark, so it has to be refused beforehand.
  if (bytes.starts_with("\xEF\xBB\xBF")) return ManifestFault{"清单以字节顺序标记开头"};
  ManifestReader reader;
  // The final true makes the parse strict: text after the closing bracket is an error.
  bool ok = Json::sax_parse(bytes.begin(), bytes.end(), &reader, Json::input_format_t::json, true);
  if (!ok) return ManifestFault{reader.fault.empty() ? "清单无法解析" : reader.fault};
  return std::move(reader.manifest);
}

std::string write_custom_icon_record(const std::optional<std::string>& uri) {
  // Values come from the desktop's store as bytes; one that is not UTF-8
  // is kept with replacement characters rather than failing the apply.
  return compact_json(Json{{"custom_icon", uri ? Json(*uri) : Json(nullptr)}});
}

// The outer nullopt means an unusable record; an inner nullopt is a valid record of no custom
// icon.
std::optional<std::optional<std::string>> read_custom_icon_record(std::string_view bytes) {
  Json record = parse_json_or_discarded(bytes);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  auto value = record.find("custom_icon");
  if (value == record.end()) return std::nullopt;
  if (value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::nullopt;
  return std::optional<std::string>(value->get<std::string>());
}

}  // namespace quorvane::desktop
