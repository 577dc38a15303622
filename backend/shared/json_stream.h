#pragma once
// JsonStream writes one JSON document piece by piece, exactly as
// Json::dump(2, ' ', false) would lay it out (indented by 2, non-ASCII
// kept), handing the text to a sink in chunks: a large record is written
// without first being copied into one Json tree or one string. Values
// inside are dumped by the JSON library's own serializer, so numbers and
// escapes come out as a whole dump would have them.
// With Utf8::Strict, text that is not UTF-8 throws Json::type_error (the
// caller may start again with Utf8::Replace, which writes U+FFFD instead).
// Thread-safe: no; one stream per document.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/shared/core/json.h"

namespace quorvane {

class JsonStream {
 public:
  enum class Utf8 { Strict, Replace };
  using Sink = std::function<void(std::string_view)>;

  // `depth`: the nesting of the place in a larger document this stream's
  // value goes to (its text is then handed over with raw()).
  explicit JsonStream(Sink sink, Utf8 utf8 = Utf8::Strict, std::size_t chunk_bytes = 1 << 20, unsigned depth = 0);
  ~JsonStream();
  JsonStream(const JsonStream&) = delete;
  JsonStream& operator=(const JsonStream&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next member's key (inside an object only).
  void key(std::string_view name);
  // A whole value: the next array element, the value after key(), or the document.
  void value(const Json& v);
  // The value after key() or the next element, laid out by a stream made
  // at this depth(): only the separators here, its text follows with raw().
  void value_laid_out_elsewhere();
  // Text laid out elsewhere for this place of the document, as it is.
  void raw(std::string_view text);
  unsigned depth() const { return depth_ + static_cast<unsigned>(levels_.size()); }
  Utf8 utf8() const { return utf8_; }
  // Hands what is buffered to the sink.
  void flush();

 private:
  class Buffer;
  struct Level {
    bool object = false;
    bool any = false;
    bool keyed = false;  // a key was written and waits for its value
  };
  void before_value();
  void write_value(const Json& v, unsigned at);
  void put(std::string_view text);
  void put_indent(unsigned n);
  void put_string(std::string_view text);  // quoted and escaped
  unsigned indent() const { return 2 * depth(); }

  std::shared_ptr<Buffer> buffer_;
  struct Dumper;
  std::unique_ptr<Dumper> dumper_;
  std::vector<Level> levels_;
  unsigned depth_ = 0;
  Utf8 utf8_;
};

}  // namespace quorvane
