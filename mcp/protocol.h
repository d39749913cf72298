// Protocol facts shared by the transport and the host: the supported
// protocol versions, their order, version negotiation and the checks of a
// request's "_meta".
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace nv::mcp {

inline constexpr std::array<std::string_view, 5> kSupportedVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
// The first version whose requests follow the newer rules; never agreed
// through initialize.
inline constexpr std::string_view kNewRulesVersion = "2026-07-28";

inline constexpr const char* kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr const char* kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";

bool is_supported_version(std::string_view version);
// Byte-wise comparison; a prefix sorts first.
bool at_least_new_rules(std::string_view version);
// The version an initialize request is answered with.
std::string negotiate_version(std::string_view requested);
// The supported versions as a JSON array, in order.
Json supported_versions_json();

// The request's "_meta" object, or null when absent or not an object.
const Json& request_meta(const Json& params);
// The protocol version the metadata names, when it is a text.
std::optional<std::string> meta_protocol_version(const Json& params);
// The names of the metadata keys that are missing or malformed, in order.
std::vector<std::string> missing_meta_fields(const Json& params);
// The -32602 message for those names.
std::string missing_meta_message(const std::vector<std::string>& names);
// True when initialize params can be read as such: a text protocol version,
// client capabilities and client information with a name and a version.
bool valid_initialize_params(const Json& params);
// True when the value reads as client capabilities.
bool valid_client_capabilities(const Json& value);

}  // namespace nv::mcp
