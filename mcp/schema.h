// Input schemas of tools (JSON Schema draft 2020-12), written as data. Roots
// have the keys "type", "properties", "required" (when some field is
// required), "$defs" (when named sub-records are used) and "$schema" last.
#pragma once

#include <memory>
#include <optional>

#include "common/json.h"

namespace nv::mcp {

inline constexpr const char* kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// The shared schema of every tool without arguments: {"type":"object","properties":{}}.
const std::shared_ptr<const Json>& empty_object_schema();

// Builds a root schema from its parts, keys in the order above.
Json object_schema(Json properties, std::optional<Json> required = std::nullopt,
                   std::optional<Json> defs = std::nullopt);

// Property forms used by every family; "description" (when given) comes last.
Json optional_string_property(std::optional<std::string> description = std::nullopt);
Json optional_bool_property(std::optional<std::string> description = std::nullopt);
Json optional_uint_property(const char* format, std::optional<std::string> description = std::nullopt);

}  // namespace nv::mcp
