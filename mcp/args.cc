/*
 * Reads typed values out of tool-call arguments given as JSON and words the errors when they do
 * not fit. Each scalar reader checks one value's type and range and writes an out-parameter; the
 * optional readers take null as absent. read_list and read_record walk arrays and objects and hand
 * each element or matching key to a callback, and a Field binds a key to such a reader over a
 * caller's variable, so a decoder builds a span of Fields and makes one read_record call.
 */
#include "mcp/args.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace nv::mcp {

// Writes a finite double in plain decimal, never with an exponent and always with a point: the
// shortest scientific form is split into digits and exponent, and the point is then moved. E.g.
// 1.5e-3 gives digits "15" and point -2, hence "0.0015".
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // digits = d1 d2 ... dn, value = 0.d1d2...dn * 10^(exponent + 1)
  int point = exponent + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // E.g. 1.2e5 gives digits "12" and point 6, so four zeros and ".0" follow: "120000.0".
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // E.g. 12.5 is 1.25e1, with digits "125" and point 2, giving "12.5".
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  // The sign removed before the split is put back here; -0.0 comes out as "-0.0".
  return negative ? "-" + out : out;
}

// Names a JSON value's kind for error texts and shows booleans, numbers and strings with their
// value; arrays and objects are named only.
std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + debug_quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

Error invalid_type(const Json& value, std::string_view expected) {
  return make_error("invalid type: " + describe_value(value) + ", expected " +
                    std::string(expected));
}

Error invalid_value(const Json& value, std::string_view expected) {
  return make_error("invalid value: " + describe_value(value) + ", expected " +
                    std::string(expected));
}

Error invalid_length(size_t length, std::string_view expected) {
  return make_error("invalid length " + std::to_string(length) + ", expected " +
                    std::string(expected));
}

Error missing_field(std::string_view key) {
  return make_error("missing field `" + std::string(key) + "`");
}

Error duplicate_field(std::string_view key) {
  return make_error("duplicate field `" + std::string(key) + "`");
}

// The wording depends on how many names are allowed: none, one, two joined by "or", or a
// comma-separated list for three or more.
Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  if (names.empty()) {
    out += "there are no variants";
  } else if (names.size() == 1) {
    out += "expected `" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out += "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out += "expected one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return make_error(std::move(out));
}

Status read_string(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return {};
}

// Null clears the optional; any other value must pass the plain reader, and when it fails `out` is
// left as it was.
Status read_opt_string(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto s = read_string(value, text); !s) return s;
  out = std::move(text);
  return {};
}

Status read_opt_bool(const Json& value, std::optional<bool>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return {};
}

namespace {

// Takes both integer kinds of the JSON type, so a non-negative number stored as signed counts too.
// A negative number or one above `max` fails as an invalid value, and a float or non-number as an
// invalid type; e.g. 4294967296 fails for u32.
Status read_unsigned(const Json& value, uint64_t max, std::string_view name, uint64_t& out) {
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > max) return invalid_value(value, name);
    out = v;
    return {};
  }
  if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    if (v < 0 || static_cast<uint64_t>(v) > max) return invalid_value(value, name);
    out = static_cast<uint64_t>(v);
    return {};
  }
  return invalid_type(value, name);
}

}  // namespace

Status read_u64(const Json& value, uint64_t& out) {
  return read_unsigned(value, std::numeric_limits<uint64_t>::max(), "u64", out);
}

Status read_opt_u64(const Json& value, std::optional<uint64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  uint64_t v = 0;
  if (auto s = read_u64(value, v); !s) return s;
  out = v;
  return {};
}

Status read_u32(const Json& value, uint32_t& out) {
  uint64_t v = 0;
  if (auto s = read_unsigned(value, std::numeric_limits<uint32_t>::max(), "u32", v); !s) return s;
  // The narrowing cannot lose bits, since read_unsigned has already held the value to the u32
  // maximum.
  out = static_cast<uint32_t>(v);
  return {};
}

Status read_opt_u32(const Json& value, std::optional<uint32_t>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  uint32_t v = 0;
  if (auto s = read_u32(value, v); !s) return s;
  out = v;
  return {};
}

Status read_f64(const Json& value, double& out) {
  if (!value.is_number()) return invalid_type(value, "f64");
  out = value.get<double>();
  return {};
}

Status read_opt_f64(const Json& value, std::optional<double>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  double v = 0;
  if (auto s = read_f64(value, v); !s) return s;
  out = v;
  return {};
}

Status read_object(const Json& value, Json& out) {
  if (!value.is_object()) return invalid_type(value, "a map");
  out = value;
  return {};
}

Status read_opt_object(const Json& value, std::optional<Json>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  Json object;
  if (auto s = read_object(value, object); !s) return s;
  out = std::move(object);
  return {};
}

Status read_opt_string_list(const Json& value, std::optional<std::vector<std::string>>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::vector<std::string> items;
  // Stops at the first element that is not a string; `out` is set only once every element has been
  // read, so a failure leaves it unchanged.
  auto status = read_list(value, [&](const Json& element) {
    std::string text;
    if (auto s = read_string(element, text); !s) return s;
    items.push_back(std::move(text));
    return Status{};
  });
  if (!status) return status;
  out = std::move(items);
  return {};
}

// A variant comes either as a bare string or as a one-key object whose value is null, e.g. "a" or
// {"a": null}; `index` is its position in `names`.
Status read_enum(const Json& value, std::span<const std::string_view> names, size_t& index) {
  auto lookup = [&](const std::string& name) -> Status {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return {};
      }
    }
    return unknown_variant(name, names);
  };
  if (value.is_string()) return lookup(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1) return invalid_value(value, "map with a single key");
    auto it = value.begin();
    if (auto s = lookup(it.key()); !s) return s;
    if (!it.value().is_null()) return invalid_type(it.value(), "unit");
    return {};
  }
  return invalid_type(value, "string or map");
}

Status read_list(const Json& value, const std::function<Status(const Json&)>& element) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  for (const auto& item : value) {
    if (auto s = element(item); !s) return s;
  }
  return {};
}

// Matches each key of an object against the fields by key or by a non-empty alias, in the object's
// key order. A key that matches no field is skipped, and a field met twice, say under both its key
// and its alias, is a duplicate; after the walk, any required field not seen is missing.
Status read_record(const Json& value, std::span<Field> fields, std::string_view expected,
                   bool positional) {
  // With `positional`, an array is accepted too, element i going to field i, and its length must
  // equal the number of fields; e.g. two fields and three elements gives "invalid length 3".
  if (positional && value.is_array()) {
    size_t n = value.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        return invalid_length(
            n, std::string(expected) + " with " + std::to_string(fields.size()) + " elements");
      }
      if (auto s = fields[i].read(value[i]); !s) return s;
    }
    if (n > fields.size()) return invalid_length(n, "fewer elements in array");
    return {};
  }
  if (!value.is_object()) return invalid_type(value, expected);
  std::vector<bool> seen(fields.size(), false);
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& field = fields[i];
      if (key != field.key && (field.alias.empty() || key != field.alias)) continue;
      if (seen[i]) return duplicate_field(field.key);
      seen[i] = true;
      if (auto s = field.read(it.value()); !s) return s;
      break;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return missing_field(fields[i].key);
  }
  return {};
}

// Absent or null arguments read as an empty object, so a decoder reports a missing field rather
// than a type error.
const Json& arguments_or_empty(const std::optional<Json>& arguments) {
  static const Json empty = Json::object();
  if (!arguments || arguments->is_null()) return empty;
  return *arguments;
}

// The Field keeps a reference to `out`, which must outlive every read_record call made with it.
Field string_field(std::string_view key, std::string& out) {
  return Field{key, {}, true, [&out](const Json& v) { return read_string(v, out); }};
}

Field optional_string_field(std::string_view key, std::optional<std::string>& out,
                            std::string_view alias) {
  return Field{key, alias, false, [&out](const Json& v) { return read_opt_string(v, out); }};
}

Field optional_bool_field(std::string_view key, std::optional<bool>& out) {
  return Field{key, {}, false, [&out](const Json& v) { return read_opt_bool(v, out); }};
}

}  // namespace nv::mcp
