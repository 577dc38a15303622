#include "backend/shared/json_stream.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quorvane {

// Collects the serializer's output and hands it on in chunks.
class JsonStream::Buffer final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  Buffer(Sink sink, std::size_t chunk) : sink_(std::move(sink)), chunk_(chunk) { text_.reserve(chunk + 4096); }
  void write_character(char c) override {
    text_.push_back(c);
    if (text_.size() >= chunk_) flush();
  }
  void write_characters(const char* s, std::size_t n) override {
    text_.append(s, n);
    if (text_.size() >= chunk_) flush();
  }
  void flush() {
    if (text_.empty()) return;
    sink_(text_);
    text_.clear();
  }

 private:
  Sink sink_;
  std::size_t chunk_;
  std::string text_;
};

struct JsonStream::Dumper {
  Dumper(std::shared_ptr<Buffer> out, Utf8 utf8)
      : serializer(out, ' ', utf8 == Utf8::Strict ? Json::error_handler_t::strict : Json::error_handler_t::replace) {}
  nlohmann::detail::serializer<Json> serializer;
};

JsonStream::JsonStream(Sink sink, Utf8 utf8, std::size_t chunk_bytes)
    : buffer_(std::make_shared<Buffer>(std::move(sink), chunk_bytes)),
      dumper_(std::make_unique<Dumper>(buffer_, utf8)) {}

JsonStream::~JsonStream() = default;

void JsonStream::put(std::string_view text) { buffer_->write_characters(text.data(), text.size()); }

// The separator and indent before an element, as a pretty dump writes them.
void JsonStream::before_value() {
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.object) {
    if (!level.keyed) throw std::logic_error("JsonStream: a member needs its key first");
    level.keyed = false;
    return;
  }
  put(level.any ? ",\n" : "\n");
  level.any = true;
  put(std::string(indent(), ' '));
}

void JsonStream::key(std::string_view name) {
  if (levels_.empty() || !levels_.back().object || levels_.back().keyed)
    throw std::logic_error("JsonStream: a key belongs inside an object");
  Level& level = levels_.back();
  put(level.any ? ",\n" : "\n");
  level.any = true;
  put(std::string(indent(), ' '));
  dumper_->serializer.dump(Json(std::string(name)), false, false, 0);
  put(": ");
  level.keyed = true;
}

void JsonStream::value(const Json& v) {
  before_value();
  dumper_->serializer.dump(v, true, false, 2, indent());
}

void JsonStream::begin_object() {
  before_value();
  put("{");
  levels_.push_back({true, false, false});
}

void JsonStream::begin_array() {
  before_value();
  put("[");
  levels_.push_back({false, false, false});
}

void JsonStream::end_object() {
  if (levels_.empty() || !levels_.back().object || levels_.back().keyed)
    throw std::logic_error("JsonStream: no object to end");
  const bool any = levels_.back().any;
  levels_.pop_back();
  if (any) {
    put("\n");
    put(std::string(indent(), ' '));
  }
  put("}");
}

void JsonStream::end_array() {
  if (levels_.empty() || levels_.back().object) throw std::logic_error("JsonStream: no array to end");
  const bool any = levels_.back().any;
  levels_.pop_back();
  if (any) {
    put("\n");
    put(std::string(indent(), ' '));
  }
  put("]");
}

void JsonStream::flush() { buffer_->flush(); }

}  // namespace quorvane
