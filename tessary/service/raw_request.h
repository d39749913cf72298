// Requests of the account actions to any path under the Tessary base URL,
// with an optional bearer token and headers of their own; the caller judges
// the status. Also the one-line error text of a failed answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancellation.h"
#include "common/json.h"
#include "common/result.h"
#include "tessary/service/backend.h"

namespace nv::tessary {

struct RawRequest {
  const TessaryBackend& backend;
  std::string method;
  std::string path;                                  // appended to the base URL unchanged
  std::optional<std::string> bearer = std::nullopt;  // the only Authorization sent
  std::vector<std::pair<std::string, std::string>> headers = {};  // sent in this order
  std::optional<Json> body = std::nullopt;                        // sent whatever the method
  const CancelToken* cancel = nullptr;                            // the call's; aborts the transfer
};

struct RawResponse {
  uint16_t status = 0;
  std::string body;  // invalid UTF-8 replaced by U+FFFD
};

// Any answer received whole, whatever its status; the error ("could not reach
// Tessary: ...") when no whole answer arrives (a body that broke off, a
// cancelled call) or the request cannot be built.
Result<RawResponse> send_raw_request(const RawRequest& request);

// "{title}: {status} {code} {message}" with doubled blanks folded once,
// then " details: {...}" when the answer holds non-empty details.
std::string http_error_text(std::string_view title, const RawResponse& response);

}  // namespace nv::tessary
