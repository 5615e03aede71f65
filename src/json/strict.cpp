#include "json/strict.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>
// Boost.JSON is built header-only, in this one translation unit.
#include <boost/json/src.hpp>

#include "json/sax_limits.hpp"

namespace vessaro::json {
namespace {

// Builds the document like nlohmann's own DOM parser, but refuses a document nested deeper than
// kMaxNesting and, when strict, a key that its object already holds: the DOM parser would keep the
// last value silently, so a reply could say two things.
class StrictDomBuilder final : public nlohmann::json::json_sax_t {
 public:
  using json = nlohmann::json;

  explicit StrictDomBuilder(bool refuse_duplicates) : refuse_duplicates_(refuse_duplicates) {}

  bool null() override { return add(json(nullptr)); }
  bool boolean(bool value) override { return add(json(value)); }
  bool number_integer(number_integer_t value) override { return add(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(json(value)); }
  bool string(string_t& value) override { return add(json(std::move(value))); }
  bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    json& object = *open_.back();
    if (refuse_duplicates_ && object.contains(name)) {
      error_ = fmt::format("duplicate field `{}`", name);
      return false;
    }
    pending_member_ = &object[name];
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = without_exception_id(ex.what());
    return false;
  }

  json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // nlohmann prefixes its descriptions with an id such as "[json.exception.parse_error.101] ";
  // the rest is the reader's own description, which is what a user needs to see.
  static std::string without_exception_id(std::string_view text) {
    if (text.starts_with("[json.exception.")) {
      if (auto end = text.find("] "); end != std::string_view::npos) {
        text.remove_prefix(end + 2);
      }
    }
    return std::string(text);
  }

  json* place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *pending_member_ = std::move(value);
    return pending_member_;
  }

  bool add(json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(json&& container) {
    if (open_.size() >= kMaxNesting) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxNesting);
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  bool refuse_duplicates_;
  json root_;
  std::vector<json*> open_;
  json* pending_member_ = nullptr;
  std::string error_;
};

// nlohmann's lexer handles every byte of a string twice (once for the value, once for the error
// context), which leaves a 1 MiB webhook body a few milliseconds of parsing. Boost.JSON's parser
// reads a string in large runs. It builds the same document here; whatever it does not accept
// (a syntax error, a duplicate key, a byte-order mark, a number out of range) is parsed again by
// the nlohmann reader above, so every error text, and every document that only nlohmann reads,
// stays exactly as that reader has it.
class FastDomBuilder : public UnlimitedSax {
 public:
  using json = nlohmann::json;
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code& ec) { return open(json::array(), ec); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code& ec) { return open(json::object(), ec); }
  bool on_object_end(std::size_t, error_code&) { return close(); }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (text_.empty()) {
      return add(json(std::string(s.data(), s.size())), ec);
    }
    text_.append(s.data(), s.size());
    std::string value;
    value.swap(text_);
    return add(json(std::move(value)), ec);
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    text_.append(s.data(), s.size());
    auto& members = open_.back()->get_ref<json::object_t&>();
    auto [slot, inserted] = members.try_emplace(std::move(text_));
    text_.clear();
    if (!inserted) {
      return refuse(ec);  // the nlohmann reader names the key
    }
    pending_member_ = &slot->second;
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // nlohmann keeps a non-negative integer unsigned and a negative one (even "-0") signed.
  bool on_int64(std::int64_t, string_view s, error_code& ec) { return integer(s, ec); }
  bool on_uint64(std::uint64_t, string_view s, error_code& ec) { return integer(s, ec); }
  // Converted again with strtod, as nlohmann does, so the value is the correctly rounded one.
  bool on_double(double, string_view s, error_code& ec) {
    const std::string_view text = whole_number(s);
    double value = 0;
    if (!to_double(text, value) || !std::isfinite(value)) {
      number_.clear();
      return refuse(ec);
    }
    number_.clear();
    return add(json(value), ec);
  }

  bool on_bool(bool b, error_code& ec) { return add(json(b), ec); }
  bool on_null(error_code& ec) { return add(json(nullptr), ec); }
  bool on_comment_part(string_view, error_code& ec) { return refuse(ec); }
  bool on_comment(string_view, error_code& ec) { return refuse(ec); }

  json take_root() { return std::move(root_); }

 private:
  static bool refuse(error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  std::string_view whole_number(string_view last) {
    if (number_.empty()) {
      return {last.data(), last.size()};
    }
    number_.append(last.data(), last.size());
    return number_;
  }

  static bool to_double(std::string_view text, double& value) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (c_locale == static_cast<locale_t>(nullptr)) {
      return false;
    }
    std::array<char, 64> small{};
    std::string large;
    const char* terminated = nullptr;
    if (text.size() < small.size()) {
      std::copy(text.begin(), text.end(), small.begin());
      terminated = small.data();
    } else {
      large.assign(text);
      terminated = large.c_str();
    }
    char* end = nullptr;
    value = strtod_l(terminated, &end, c_locale);
    return end == terminated + text.size();
  }

  bool integer(string_view s, error_code& ec) {
    const std::string_view text = whole_number(s);
    json value;
    if (!text.empty() && text.front() == '-') {
      std::int64_t n = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (error != std::errc{} || end != text.data() + text.size()) {
        number_.clear();
        return refuse(ec);
      }
      value = json(n);
    } else {
      std::uint64_t n = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (error != std::errc{} || end != text.data() + text.size()) {
        number_.clear();
        return refuse(ec);
      }
      value = json(n);
    }
    number_.clear();
    return add(std::move(value), ec);
  }

  json* place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *pending_member_ = std::move(value);
    return pending_member_;
  }

  bool add(json&& value, error_code&) {
    place(std::move(value));
    return true;
  }

  bool open(json&& container, error_code&) {
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> open_;
  json* pending_member_ = nullptr;
  std::string text_;    // a string or key that arrives in parts
  std::string number_;  // a number that arrives in parts
};

std::optional<nlohmann::json> parse_fast(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxNesting;
  boost::json::basic_parser<FastDomBuilder> parser(options);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !parser.done()) {
    return std::nullopt;
  }
  return parser.handler().take_root();
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  if (auto document = parse_fast(text)) {
    return std::move(*document);
  }
  StrictDomBuilder builder(/*refuse_duplicates=*/true);
  const bool complete =
      nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                /*strict=*/true);
  if (!complete) {
    return std::unexpected(builder.error());
  }
  // nlohmann's lexer takes a NUL byte for the end of the text, so "{}\0junk" would read as "{}".
  // A NUL cannot sit inside a valid string, so the first one is where that reader stopped.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const auto newlines = std::count(before.begin(), before.end(), '\n');
    const auto line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return std::unexpected(fmt::format(
        "parse error at line {}, column {}: syntax error while parsing value - unexpected NUL "
        "byte; expected end of input",
        newlines + 1, column));
  }
  return builder.take_root();
}

std::expected<nlohmann::json, std::string> parse_lenient(std::string_view text) {
  StrictDomBuilder builder(/*refuse_duplicates=*/false);
  if (!nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                 /*strict=*/true)) {
    return std::unexpected(builder.error());
  }
  return builder.take_root();
}

}  // namespace vessaro::json
