// The road every family's service request takes: one send through the
// family's client (with the call's cancellation), the whole answer or the
// family's "could not be reached" text, and the answer's body read as JSON.
// The family supplies what differs: the URL, its headers, its texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/json.h"
#include "common/result.h"

namespace nv {

// A service's answer, received whole, whatever its status.
struct ServiceAnswer {
  int status = 0;
  std::string body;  // the bytes as they came

  bool is_success() const { return status >= 200 && status <= 299; }
  // The body decoded as UTF-8, each invalid sequence replaced by U+FFFD.
  std::string text() const;
};

// How a family words a request that got no whole answer, from the client's
// error and the request's URL.
using UnreachableText = std::string (*)(const Error& error, const std::string& url);

// Sends `request` once (no retry, no time limit of its own) and returns the
// whole answer. When none arrives (a request that may not be sent, an
// unreachable service, a body that broke off, a cancelled call) the error's
// message is the family's text that `unreachable` makes, and its kind the
// client's.
Result<ServiceAnswer> send_service_request(const HttpClient& client, const HttpRequest& request,
                                           UnreachableText unreachable);

// Sets the body to the compact JSON text of `body` and appends the content
// type header, under the name the family writes it with.
void set_json_body(HttpRequest& request, const Json& body,
                   std::string_view header_name = "Content-Type");

// The whole body read as one JSON value (blanks around it allowed); null for
// an empty body or anything that is not exactly one JSON value.
Json json_or_null(std::string_view body);

// The fixed texts of a family whose answers reach the agent as they came.
struct PassThroughTexts {
  std::string_view key_rejected;  // the answer to a 401
  std::string_view answered;      // before "{status}: {text}" of any other failure
};

// A pass-through family's reading of an answer: a 2xx answer is its text read
// as one JSON value, or, when it is not exactly one (an empty body, plain
// text, a value with more after it), the text as a JSON string; 401 is the
// key text; any other status is "{answered}{status}: {text}", the text
// untrimmed.
Result<Json> pass_through_value(const ServiceAnswer& answer, const PassThroughTexts& texts);

}  // namespace nv
