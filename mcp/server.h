// The MCP server loop over standard input and output: newline-delimited
// JSON-RPC 2.0. It frames and checks messages, performs the session start
// (initialize, or a first request that carries full metadata), runs every
// request on a thread of its own so that a slow tool call never holds up the
// others, cancels the work of cancelled requests and drops their answers, and
// writes each answer as one line when it is ready. What a request means is the
// handler's business.
#pragma once

#include <memory>
#include <variant>

#include "common/cancellation.h"
#include "common/json.h"
#include "common/result.h"
#include "mcp/session.h"
#include "mcp/tool_result.h"

namespace nv::mcp {

struct Request {
  Json id;
  std::string method;
  Json params;  // an object; empty when the request had none
  // Cancelled by the client's notifications/cancelled for this request or by
  // the end of the input; work done for the request stops on it. Never null.
  std::shared_ptr<const CancelToken> cancel = shared_never_cancelled();
};

// A request's answer: a result object or a JSON-RPC error.
using Answer = std::variant<Json, RpcError>;

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers one request. Called concurrently from many threads; must not throw
  // (the server still turns an escaping exception into -32603).
  virtual Answer handle_request(const Request& request, const Session& session) = 0;
};

// True for requests that finish at once without touching the network or
// disk; the server waits for those when the input ends, and cancels the rest.
bool is_quick_method(const std::string& method);

// Serves until standard input ends. Fails with "connection closed:
// initialize request" when the input ends before the session started.
Status serve(Handler& handler, int in_fd = 0, int out_fd = 1);

}  // namespace nv::mcp
