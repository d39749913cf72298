// The one HTTP layer of all three families, on libcurl: HTTP/1.1 only, TLS
// with certificate and host verification always on (system CA store), proxy
// settings from the environment, no request timeout and no retry; a request
// ends early only when its cancellation token is cancelled. Safe to use from
// many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cancellation.h"
#include "common/result.h"

namespace nv {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;   // "GET", "POST", ...
  std::string url;      // only http and https URLs are sent
  HttpHeaders headers;  // sent in this order, after the client's own
  // The body, sent as given. A POST without a body sends an empty one.
  std::optional<std::string> body;
  // The call this request serves; when it is cancelled the transfer is
  // aborted and its connection closed. None for work that no call owns.
  const CancelToken* cancel = nullptr;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

class HttpClient {
 public:
  // A client that sends `user_agent` as its User-Agent header, or none at all.
  // Loads nothing: the HTTP library is loaded at the first send, so start-up
  // stays cheap. Fails only for a user agent holding control characters.
  static Result<std::shared_ptr<HttpClient>> create(
      std::optional<std::string> user_agent = std::nullopt);

  // Sends one request and returns the answer whatever its status. An error is
  // a transport failure (kSendFailed), a redirect that could not be followed
  // (kRedirectFailed), a cancelled call (kCancelled), or a request that may
  // not be sent, such as a header value holding control characters (kOther);
  // its message describes the failure. An answer is only ever returned whole:
  // a body that breaks off after the status is a transport failure too.
  // Redirects are followed only within the same origin, so credentials never
  // reach another host.
  Result<HttpResponse> send(const HttpRequest& request) const;

  virtual ~HttpClient();

 protected:
  HttpClient() = default;

 private:
  // The library state behind one client (its user agent and a pool of idle
  // connections), shared by every copy of the client.
  struct State;
  std::shared_ptr<State> state_;
};

// The standard reason phrase of a status ("Not Found"), or "" when unknown.
const char* reason_phrase(int status);

}  // namespace nv
