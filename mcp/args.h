// Strict decoding of tool-call arguments into parameter records, shared by all
// three families. Types are checked strictly, keys leniently: unknown keys are
// skipped, null means absent for optional fields, a field and its alias given
// together are a duplicate, and a nested record may also come as an array of
// its field values. Failures carry the exact messages agents are shown after
// "failed to deserialize parameters: ".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace nv::mcp {

// How messages name a value: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_value(const Json& value);

// A float as messages show it: the shortest digits that read back to the same
// number, written without an exponent and always with a decimal point.
std::string format_float(double value);

Error invalid_type(const Json& value, std::string_view expected);
Error invalid_value(const Json& value, std::string_view expected);
Error invalid_length(size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);

// Field readers. "opt" readers take null as absent; the others refuse it.
Status read_string(const Json& value, std::string& out);
Status read_opt_string(const Json& value, std::optional<std::string>& out);
Status read_opt_bool(const Json& value, std::optional<bool>& out);
Status read_u64(const Json& value, uint64_t& out);
Status read_opt_u64(const Json& value, std::optional<uint64_t>& out);
Status read_u32(const Json& value, uint32_t& out);
Status read_opt_u32(const Json& value, std::optional<uint32_t>& out);
Status read_f64(const Json& value, double& out);
Status read_opt_f64(const Json& value, std::optional<double>& out);
// A JSON object ("a map"), kept as it came.
Status read_object(const Json& value, Json& out);
Status read_opt_object(const Json& value, std::optional<Json>& out);
Status read_opt_string_list(const Json& value, std::optional<std::vector<std::string>>& out);

// An enumeration value: a string equal to one of `names`, or an object with
// exactly that one key and a null value. Sets `index` to the name's position.
Status read_enum(const Json& value, std::span<const std::string_view> names, size_t& index);

// A list: a JSON array whose elements are read in order by `element`; the
// first failing element's message is the list's message.
Status read_list(const Json& value, const std::function<Status(const Json&)>& element);

// One field of a record.
struct Field {
  std::string_view key;
  std::string_view alias;  // empty when the field has none
  bool required = false;
  std::function<Status(const Json&)> read;
};

// The common fields: a required text, an optional text (with an alias when
// given) and an optional boolean, each read into `out`, which must outlive
// the reading.
Field string_field(std::string_view key, std::string& out);
Field optional_string_field(std::string_view key, std::optional<std::string>& out,
                            std::string_view alias = {});
Field optional_bool_field(std::string_view key, std::optional<bool>& out);

// Reads a record. An object is read by key, in the order its keys arrived;
// with `positional` set, an array is read as the field values in declaration
// order (exactly one per field). Any other value is refused as `expected`
// (for example "struct Observation").
Status read_record(const Json& value, std::span<Field> fields, std::string_view expected,
                   bool positional);

// The arguments of a tool call: absent or null arguments are an empty object.
const Json& arguments_or_empty(const std::optional<Json>& arguments);

}  // namespace nv::mcp
