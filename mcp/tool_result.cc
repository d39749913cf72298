/*
 * Turns tool results and JSON-RPC errors into their wire objects, and reads a tool result back
 * under the protocol's checks. The three builders each make a single text content item:
 * error_result and json_result both go through text_result with the flag fixed.
 * deserialize_failure builds the marked invalid-params error that decode_and_run returns when
 * arguments fail to decode.
 */
#include "mcp/tool_result.h"

namespace nv::mcp {

Json ToolResult::to_json() const {
  Json out = Json::object();
  if (result_type) out["resultType"] = *result_type;
  // Content is always sent as an array; if something that is not an array was assigned, an empty
  // list goes out instead, so the key is never missing or malformed.
  out["content"] = content.is_array() ? content : Json::array();
  if (structured_content) out["structuredContent"] = *structured_content;
  if (is_error) out["isError"] = *is_error;
  if (meta) out["_meta"] = *meta;
  return out;
}

namespace {

// An item is accepted only when its "type" is one of the five kinds listed and the members that
// kind needs are present as strings ("resource" needs an object instead). For example,
// {"type":"text"} without "text" is rejected, and so is any unknown type.
bool valid_content_item(const Json& item) {
  if (!item.is_object()) return false;
  const std::string* type = string_member(item, "type");
  if (!type) return false;
  if (*type == "text") return string_member(item, "text") != nullptr;
  if (*type == "image" || *type == "audio") {
    return string_member(item, "data") && string_member(item, "mimeType");
  }
  if (*type == "resource") return item.contains("resource") && item["resource"].is_object();
  if (*type == "resource_link") return string_member(item, "uri") && string_member(item, "name");
  return false;
}

}  // namespace

std::optional<ToolResult> ToolResult::from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ToolResult out;
  bool any = false;
  // Every key treats null like absence, so {"content": null, "isError": false} reads as carrying
  // only the flag.
  if (auto it = value.find("resultType"); it != value.end() && !it->is_null()) {
    if (!it->is_string() || it->get<std::string>() != "complete") return std::nullopt;
    out.result_type = it->get<std::string>();
  }
  if (auto it = value.find("content"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    // One bad item rejects the whole result rather than dropping that item.
    for (const auto& item : *it) {
      if (!valid_content_item(item)) return std::nullopt;
    }
    out.content = *it;
    any = true;
  }
  if (auto it = value.find("structuredContent"); it != value.end() && !it->is_null()) {
    out.structured_content = *it;
    any = true;
  }
  if (auto it = value.find("isError"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    out.is_error = it->get<bool>();
    any = true;
  }
  if (auto it = value.find("_meta"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    out.meta = *it;
  }
  // resultType and _meta do not set `any`, so {"resultType":"complete","_meta":{}} alone is
  // rejected.
  if (!any) return std::nullopt;
  return out;
}

ToolResult text_result(std::string_view text, bool is_error) {
  ToolResult out;
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::string(text);
  out.content.push_back(std::move(item));
  out.is_error = is_error;
  return out;
}

ToolResult error_result(std::string_view message) {
  return text_result(message, true);
}

ToolResult json_result(const Json& value) {
  return text_result(to_compact(value), false);
}

Json RpcError::to_json() const {
  Json out = Json::object();
  out["code"] = code;
  out["message"] = message;
  if (data) out["data"] = *data;
  return out;
}

RpcError deserialize_failure(const Error& error) {
  return RpcError{kInvalidParams, "failed to deserialize parameters: " + error.message,
                  std::nullopt, true};
}

}  // namespace nv::mcp
