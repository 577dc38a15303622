/*
 * Lays out a JSON document as calls arrive, keeping a stack of open containers to decide on
 * commas, line breaks and indents. Text runs from the public calls through put or write_value into
 * one Buffer, which the library's serializer also writes to, so both kinds of output stay in
 * order. The Buffer calls the sink whenever a chunk is full. Inside an object each value needs a
 * key() first, and misplaced keys or ends throw std::logic_error. The caller finishes with
 * flush(), because destruction hands nothing on.
 */
#include "backend/shared/json_stream.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "backend/shared/core/json_dump.h"

namespace quorvane {

// Collects the serializer's output and hands it on in chunks.
class JsonStream::Buffer final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  // The extra 4096 bytes leave room for the piece that takes the text past the chunk size, so
  // small writes need no reallocation.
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
    // The sink sees a view of text_, which is cleared right after, so it must use or copy the text
    // before it returns.
    sink_(text_);
    text_.clear();
  }
  // Large text goes to the sink as it is, not copied into the buffer first.
  void write_through(std::string_view text) {
    if (text.size() < chunk_) return write_characters(text.data(), text.size());
    // What is buffered comes earlier in the document, so it has to reach the sink before the large
    // text.
    flush();
    sink_(text);
  }
  // `text` quoted and escaped as the library's dump escapes it; false, with
  // nothing written, when it is not UTF-8.
  bool write_string(std::string_view text) {
    if (!append_json_string(text_, text)) return false;
    if (text_.size() >= chunk_) flush();
    return true;
  }

 private:
  Sink sink_;
  std::size_t chunk_;
  std::string text_;
};

struct JsonStream::Dumper {
  // The serializer shares ownership of the Buffer, and its handling of bad UTF-8 is fixed here for
  // the whole stream.
  Dumper(std::shared_ptr<Buffer> out, Utf8 utf8)
      : serializer(out, ' ', utf8 == Utf8::Strict ? Json::error_handler_t::strict : Json::error_handler_t::replace) {}
  nlohmann::detail::serializer<Json> serializer;
};

JsonStream::JsonStream(Sink sink, Utf8 utf8, std::size_t chunk_bytes, unsigned depth)
    : buffer_(std::make_shared<Buffer>(std::move(sink), chunk_bytes)),
      dumper_(std::make_unique<Dumper>(buffer_, utf8)),
      depth_(depth),
      utf8_(utf8) {}

JsonStream::~JsonStream() = default;

void JsonStream::put(std::string_view text) { buffer_->write_characters(text.data(), text.size()); }

// The separator and indent before an element, as a pretty dump writes them.
void JsonStream::before_value() {
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.object) {
    // In an object, key() has already written the comma, line break and indent; what is left is to
    // use up the waiting key.
    if (!level.keyed) throw std::logic_error("JsonStream: a member needs its key first");
    level.keyed = false;
    return;
  }
  // The first element follows a bare line break, later ones a comma too. The flag also tells
  // end_array() whether the closing bracket goes on its own line.
  put(level.any ? ",\n" : "\n");
  level.any = true;
  put_indent(indent());
}

void JsonStream::key(std::string_view name) {
  // The keyed check refuses a second key while the first still waits for its value.
  if (levels_.empty() || !levels_.back().object || levels_.back().keyed)
    throw std::logic_error("JsonStream: a key belongs inside an object");
  Level& level = levels_.back();
  put(level.any ? ",\n" : "\n");
  level.any = true;
  put_indent(indent());
  put_string(name);
  put(": ");
  level.keyed = true;
}

void JsonStream::value(const Json& v) {
  before_value();
  // The indent places nested lines: directly inside a top-level object it is 2, so the members of
  // an object given here start at column 4 and its brace closes at column 2.
  write_value(v, indent());
}

void JsonStream::value_laid_out_elsewhere() { before_value(); }

// Adds no separator and leaves the levels alone, so inside a container value_laid_out_elsewhere()
// has to come first.
void JsonStream::raw(std::string_view text) { buffer_->write_through(text); }

// As the library's pretty dump lays the value out; strings, the bulk of a
// record, are escaped here (its escaping decodes every byte), the rest and
// any text that is not UTF-8 by its serializer.
void JsonStream::write_value(const Json& v, unsigned at) {
  switch (v.type()) {
    case Json::value_t::object:
    case Json::value_t::array: {
      const bool object = v.is_object();
      // An empty container stays on one line, as in the library's pretty dump.
      if (v.empty()) {
        put(object ? "{}" : "[]");
        return;
      }
      const unsigned inner = at + 2;
      put(object ? "{\n" : "[\n");
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it != v.begin()) put(",\n");
        put_indent(inner);
        if (object) {
          put_string(it.key());
          put(": ");
        }
        write_value(it.value(), inner);
      }
      put("\n");
      put_indent(at);
      put(object ? "}" : "]");
      return;
    }
    case Json::value_t::string:
      if (buffer_->write_string(v.get_ref<const std::string&>())) return;
      break;
    default: break;
  }
  // Reached by scalars and by strings that are not UTF-8. For such a string Strict throws here,
  // when earlier chunks may already be with the sink, so a caller starting again must discard that
  // output.
  dumper_->serializer.dump(v, true, false, 2, at);
}

void JsonStream::put_string(std::string_view text) {
  // Keys follow the same rule as string values: the serializer takes over for bad UTF-8, and
  // throws or replaces according to the mode.
  if (!buffer_->write_string(text)) dumper_->serializer.dump(Json(std::string(text)), false, false, 0);
}

void JsonStream::put_indent(unsigned n) {
  static const std::string spaces(256, ' ');
  while (n > 0) {
    // Deep indents go out in blocks of up to 256 spaces: 600 becomes 256, 256 and 88.
    const unsigned step = std::min<unsigned>(n, static_cast<unsigned>(spaces.size()));
    put(std::string_view(spaces.data(), step));
    n -= step;
  }
}

void JsonStream::begin_object() {
  // The separator belongs to the enclosing container, so it is written before the new level is
  // pushed.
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
  // A key still waiting for its value blocks the end, which would otherwise leave a member without
  // one.
  if (levels_.empty() || !levels_.back().object || levels_.back().keyed)
    throw std::logic_error("JsonStream: no object to end");
  // The flag is read before the pop destroys the level, and the pop comes before indent() so that
  // the brace lines up with the line that opened the object. With no members the result is "{}".
  const bool any = levels_.back().any;
  levels_.pop_back();
  if (any) {
    put("\n");
    put_indent(indent());
  }
  put("}");
}

void JsonStream::end_array() {
  if (levels_.empty() || levels_.back().object) throw std::logic_error("JsonStream: no array to end");
  // Same order as in end_object(): an array opened at the top level closes at column 0, one held
  // by a top-level object at column 2.
  const bool any = levels_.back().any;
  levels_.pop_back();
  if (any) {
    put("\n");
    put_indent(indent());
  }
  put("]");
}

void JsonStream::flush() { buffer_->flush(); }

}  // namespace quorvane
