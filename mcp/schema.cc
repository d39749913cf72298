/*
 * Builds tool input schemas as JSON values. The empty schema is built once and shared,
 * `object_schema` assembles a root with `$schema` last, and the property helpers produce nullable
 * types with an optional description.
 */
#include "mcp/schema.h"

namespace nv::mcp {

const std::shared_ptr<const Json>& empty_object_schema() {
  // As a function-local static, it is initialised once on first use, safely across threads, and
  // every caller gets the same pointer.
  static const std::shared_ptr<const Json> schema = [] {
    Json s = Json::object();
    s["type"] = "object";
    s["properties"] = Json::object();
    return std::make_shared<const Json>(std::move(s));
  }();
  return schema;
}

Json object_schema(Json properties, std::optional<Json> required, std::optional<Json> defs) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (required) s["required"] = std::move(*required);
  if (defs) s["$defs"] = std::move(*defs);
  // Assigned after the optional keys so that it comes last in the root.
  s["$schema"] = kSchemaDialect;
  return s;
}

namespace {

Json with_description(Json property, std::optional<std::string> description) {
  if (description) property["description"] = std::move(*description);
  return property;
}

}  // namespace

Json optional_string_property(std::optional<std::string> description) {
  return with_description(Json{{"type", Json::array({"string", "null"})}}, std::move(description));
}

Json optional_bool_property(std::optional<std::string> description) {
  return with_description(Json{{"type", Json::array({"boolean", "null"})}}, std::move(description));
}

Json optional_uint_property(const char* format, std::optional<std::string> description) {
  Json p = Json::object();
  p["type"] = Json::array({"integer", "null"});
  p["format"] = format;
  // A minimum of 0 makes the integer non-negative, while the type array still accepts null.
  p["minimum"] = 0;
  return with_description(std::move(p), std::move(description));
}

}  // namespace nv::mcp
