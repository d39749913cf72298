// A JSON value read with every object member kept, in order, repetitions
// included. The state-file readers need it: the general reader folds a
// repeated member into its later value, while these files refuse a repeated
// field of their records.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace nv::tessary {

struct RawJson {
  enum class Kind { kScalar, kArray, kObject };
  Kind kind = Kind::kScalar;
  Json scalar;                 // null, boolean, number or string when kind is kScalar
  std::vector<RawJson> items;  // kArray
  std::vector<std::pair<std::string, RawJson>> members;  // kObject, as written

  bool is_object() const { return kind == Kind::kObject; }
  bool is_array() const { return kind == Kind::kArray; }
  bool is_null() const { return kind == Kind::kScalar && scalar.is_null(); }
  bool is_string() const { return kind == Kind::kScalar && scalar.is_string(); }
  // An integer written without fraction or exponent (never a float).
  bool is_unsigned() const { return kind == Kind::kScalar && scalar.is_number_unsigned(); }
};

// parse_json's rules (no byte-order mark, only blanks after the value,
// bounded nesting, valid UTF-8), keeping every member.
Result<RawJson> parse_raw_json(std::string_view text);

}  // namespace nv::tessary
