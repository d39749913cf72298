/*
 * Negotiates the protocol version and checks the shape of initialize params and of a request's
 * `_meta` before a session starts. The checks are structural: only the named keys are inspected,
 * and any other keys pass. `request_meta` is the common entry for the metadata readers, so an
 * absent or non-object `_meta` reads as null. `missing_meta_fields` collects the bad key names
 * that `missing_meta_message` joins into the -32602 text.
 */
#include "mcp/protocol.h"

namespace nv::mcp {

bool is_supported_version(std::string_view version) {
  for (auto v : kSupportedVersions) {
    if (v == version) return true;
  }
  return false;
}

// Dates in the fixed YYYY-MM-DD form compare chronologically byte by byte, so "2025-11-25" gives
// false and "2026-07-28" gives true.
bool at_least_new_rules(std::string_view version) { return !(version < kNewRulesVersion); }

std::string negotiate_version(std::string_view requested) {
  // Only a supported version older than the new rules is echoed back. Anything else, such as
  // "2026-07-28" or an unknown "1999-01-01", is answered with "2025-11-25".
  if (is_supported_version(requested) && !at_least_new_rules(requested)) {
    return std::string(requested);
  }
  return "2025-11-25";
}

Json supported_versions_json() {
  Json out = Json::array();
  for (auto v : kSupportedVersions) out.push_back(std::string(v));
  return out;
}

const Json& request_meta(const Json& params) {
  // The null is static so that a reference can still be returned when there is no `_meta` object.
  static const Json null_value;
  if (!params.is_object()) return null_value;
  auto it = params.find("_meta");
  if (it == params.end() || !it->is_object()) return null_value;
  return *it;
}

std::optional<std::string> meta_protocol_version(const Json& params) {
  const Json& meta = request_meta(params);
  if (const std::string* v = string_member(meta, kMetaProtocolVersion)) return *v;
  return std::nullopt;
}

namespace {

// The key may be absent, null or an object; any other type makes the capabilities invalid.
bool optional_object(const Json& caps, const char* key) {
  auto it = caps.find(key);
  return it == caps.end() || it->is_null() || it->is_object();
}

}  // namespace

bool valid_client_capabilities(const Json& value) {
  if (!value.is_object()) return false;
  for (const char* key : {"experimental", "roots", "sampling", "elicitation", "tasks", "extensions"}) {
    if (!optional_object(value, key)) return false;
  }
  // Each entry under experimental must itself be an object.
  if (auto it = value.find("experimental"); it != value.end() && it->is_object()) {
    for (const auto& [name, entry] : it->items()) {
      if (!entry.is_object()) return false;
    }
  }
  if (auto it = value.find("roots"); it != value.end() && it->is_object()) {
    auto flag = it->find("listChanged");
    // When listChanged is present, it must be null or a boolean.
    if (flag != it->end() && !flag->is_null() && !flag->is_boolean()) return false;
  }
  return true;
}

bool valid_initialize_params(const Json& params) {
  if (!params.is_object() || !string_member(params, "protocolVersion")) return false;
  auto caps = params.find("capabilities");
  if (caps == params.end() || !valid_client_capabilities(*caps)) return false;
  auto info = params.find("clientInfo");
  if (info == params.end() || !info->is_object()) return false;
  return string_member(*info, "name") && string_member(*info, "version");
}

std::vector<std::string> missing_meta_fields(const Json& params) {
  std::vector<std::string> names;
  const Json& meta = request_meta(params);
  if (!string_member(meta, kMetaProtocolVersion)) names.push_back(kMetaProtocolVersion);
  // Both keys are checked independently, so one request can report both names, the protocol
  // version first.
  auto caps = meta.is_object() ? meta.find(kMetaClientCapabilities) : meta.end();
  if (!meta.is_object() || caps == meta.end() || !valid_client_capabilities(*caps)) {
    names.push_back(kMetaClientCapabilities);
  }
  return names;
}

std::string missing_meta_message(const std::vector<std::string>& names) {
  std::string out = "request _meta is missing or has malformed required fields: ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace nv::mcp
