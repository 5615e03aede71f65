#include "json/strict.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vessaro::json {
namespace {

// Builds the document like nlohmann's own DOM parser, but refuses a key that its object already
// holds: the DOM parser would keep the last value silently, so a reply could say two things.
class StrictDomBuilder final : public nlohmann::json::json_sax_t {
 public:
  using json = nlohmann::json;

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
    if (object.contains(name)) {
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
  std::string error_;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  StrictDomBuilder builder;
  const bool complete =
      nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                /*strict=*/true);
  if (!complete) {
    return std::unexpected(builder.error());
  }
  return builder.take_root();
}

}  // namespace vessaro::json
