#include "tessary/store/raw_json.h"

namespace nv::tessary {

namespace {

// Builds the tree from parser events with an explicit stack (no recursion).
class Builder : public nlohmann::json_sax<Json> {
 public:
  RawJson root;

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool value) override { return scalar(Json(value)); }
  bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(Json(value)); }
  bool string(string_t& value) override { return scalar(Json(std::move(value))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    RawJson& slot = next_slot();
    slot.kind = RawJson::Kind::kObject;
    stack_.push_back(&slot);
    return true;
  }
  bool key(string_t& name) override {
    stack_.back()->members.emplace_back(std::move(name), RawJson{});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    RawJson& slot = next_slot();
    slot.kind = RawJson::Kind::kArray;
    stack_.push_back(&slot);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Where the next value goes: the root, the pending member of the innermost
  // object, or a new element of the innermost array. Pointers into a parent
  // stay valid because only the innermost container grows.
  RawJson& next_slot() {
    if (stack_.empty()) return root;
    RawJson* parent = stack_.back();
    if (parent->kind == RawJson::Kind::kObject) return parent->members.back().second;
    parent->items.emplace_back();
    return parent->items.back();
  }
  bool scalar(Json value) {
    next_slot().scalar = std::move(value);
    return true;
  }

  std::vector<RawJson*> stack_;
};

}  // namespace

Result<RawJson> parse_raw_json(std::string_view text) {
  // The general reader settles validity; the second pass only keeps members.
  auto checked = parse_json(text);
  if (!checked.ok()) return checked.error();
  Builder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    return make_error("invalid JSON");
  }
  return std::move(builder.root);
}

}  // namespace nv::tessary
