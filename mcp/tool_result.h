// Tool-call results and JSON-RPC errors as the MCP layer sends them. Every
// family answers a call with a `ToolResult`; a failure inside a tool is a
// result with the error flag set, never a protocol error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/result.h"

namespace nv::mcp {

struct ToolResult {
  std::optional<std::string> result_type;
  Json content = Json::array();
  std::optional<Json> structured_content;
  std::optional<bool> is_error;
  std::optional<Json> meta;

  // Keys "resultType", "content", "structuredContent", "isError", "_meta";
  // optional keys only when set.
  Json to_json() const;
  // Reads a result under the protocol's rules: a result type, when present,
  // must be "complete"; at least one of content, structured content and the
  // error flag must be present; content must be a list of content items.
  static std::optional<ToolResult> from_json(const Json& value);
};

// The failure form: one text item holding `message`, error flag set.
ToolResult error_result(std::string_view message);
// The success form: one text item holding `value` as compact JSON, error flag cleared.
ToolResult json_result(const Json& value);
// One text item with the given flag.
ToolResult text_result(std::string_view text, bool is_error);

struct RpcError {
  int code = 0;
  std::string message;
  std::optional<Json> data;
  // Set only by deserialize_failure: the call's arguments did not decode.
  // Never sent; the host answers such a failure as an error tool result.
  bool arguments_undecodable = false;

  Json to_json() const;
};

inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kParseError = -32700;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// The outcome of a route call: a tool result or a protocol error.
using CallOutcome = std::variant<ToolResult, RpcError>;

// The error a route call returns when the arguments do not decode:
// -32602 "failed to deserialize parameters: {message}", no data, marked
// `arguments_undecodable`. The host turns it into an error tool result.
RpcError deserialize_failure(const Error& error);

}  // namespace nv::mcp
