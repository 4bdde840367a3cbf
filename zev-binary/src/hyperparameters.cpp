#include "hyperparameters.hpp"

#include <string>

#include "zev/panic.hpp"

namespace zev::entry {
namespace {

using Json = nlohmann::json;

// Builds the document like the library's own DOM reader, refusing a 128th level of nesting.
class DepthLimitedReader : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit DepthLimitedReader(Json& root) : Base(root, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return Base::parse_error(position, token, ex);
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kMaxNesting) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  int depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Json read_hyperparameters(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && is_json_whitespace(text[first])) ++first;
  if (first == text.size()) zev::panic("hyperparameters: end of input while a value was expected");
  if (text[first] != '{') zev::panic("hyperparameters: expected a JSON object");
  // The JSON reader takes a NUL byte for the end of the input and would ignore whatever follows
  // it. No valid text holds one (control characters inside strings must be escaped), so a NUL
  // fails the reading wherever it stands.
  if (text.find('\0', first) != std::string_view::npos) {
    zev::panic("hyperparameters: a NUL byte is not valid JSON text");
  }

  Json root;
  DepthLimitedReader reader(root);
  bool ok =
      Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                      /*strict=*/true);
  if (reader.too_deep()) zev::panic("hyperparameters: nested deeper than 127 levels");
  if (!ok || !root.is_object()) zev::panic("hyperparameters: " + reader.error());
  return root;
}

}  // namespace zev::entry
