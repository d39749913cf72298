#include "common/http_client.h"

// Only the types and constants come from the header: libcurl (with its TLS,
// Kerberos, LDAP... dependency tree, most of the server's start-up time and
// memory) is loaded by the first request sent, never at start.
#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <string_view>

#include "common/shared_library.h"

namespace nv {

namespace {

// The libcurl functions this client calls. Plain pointers only: it needs no
// destructor, so a request still finishing while the process exits never
// meets a torn-down table.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
};

Status bind_curl(const SharedLibrary& library, CurlApi& api) {
  Status status;
  auto bind = [&](auto& target, const char* symbol) { library.bind(target, symbol, status); };
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_reset, "curl_easy_reset");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_perform, "curl_easy_perform");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  bind(api.url, "curl_url");
  bind(api.url_cleanup, "curl_url_cleanup");
  bind(api.url_set, "curl_url_set");
  bind(api.url_get, "curl_url_get");
  bind(api.url_strerror, "curl_url_strerror");
  bind(api.free, "curl_free");
  return status;
}

// Loads libcurl and runs its global set-up (not thread-safe) exactly once,
// whoever comes first; every later call gets the same table or the same error.
Result<const CurlApi*> curl_api() {
  static std::once_flag once;
  static CurlApi api;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    auto library = SharedLibrary::open("libcurl.so.4");
    if (!library.ok()) {
      failure = make_error("could not initialise libcurl: " + library.error().one_line());
      return;
    }
    CurlApi bound;
    if (Status status = bind_curl(*library, bound); !status.ok()) {
      failure = make_error("could not initialise libcurl: " + status.error().one_line());
      return;
    }
    if (CURLcode rc = bound.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      failure = make_error(std::string("could not initialise libcurl: ") + bound.easy_strerror(rc));
      return;
    }
    api = bound;
    // The handle is closed but the library stays loaded for good.
  });
  if (failure) return *failure;
  return &api;
}

struct EasyDeleter {
  const CurlApi* api = nullptr;
  void operator()(CURL* handle) const { api->easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  const CurlApi* api = nullptr;
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  const CurlApi* api = nullptr;
  void operator()(CURLU* url) const { api->url_cleanup(url); }
};

// At most this many idle handles (each keeping its open connections) are kept.
constexpr size_t kMaxIdleHandles = 16;
constexpr int kMaxRedirects = 10;

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Horizontal tab is the only control character a field value may hold;
// anything else (CR, LF, NUL, DEL...) could split or smuggle a header.
bool is_sendable_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

struct ParsedUrl {
  std::string scheme;
  std::string origin;  // scheme://host:port, lower case
};

// Only absolute http and https URLs may be sent.
Result<ParsedUrl> parse_url(const CurlApi& api, const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(api.url(), UrlDeleter{&api});
  if (!handle) return make_error("out of memory");
  CURLUcode rc = api.url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return make_error(std::string("invalid URL: ") + api.url_strerror(rc));
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* text = nullptr;
    if (api.url_get(handle.get(), which, &text, flags) != CURLUE_OK || text == nullptr) {
      return {};
    }
    std::string out(text);
    api.free(text);
    return out;
  };
  ParsedUrl parsed;
  for (char c : part(CURLUPART_SCHEME, 0)) {
    parsed.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return make_error("unsupported URL scheme `" + parsed.scheme + "`");
  }
  std::string host;
  for (char c : part(CURLUPART_HOST, 0)) {
    host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (host.empty()) return make_error("invalid URL: no host");
  parsed.origin = parsed.scheme + "://" + host + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return parsed;
}

size_t write_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

size_t write_header(char* data, size_t size, size_t count, void* target) {
  auto* headers = static_cast<HttpHeaders*>(target);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new (interim or final) response begins
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// Never hands libcurl any upload data: it must not fall back to reading
// standard input, which carries the protocol.
size_t read_nothing(char*, size_t, size_t, void*) {
  return 0;
}

// libcurl asks this at least once a second, also while a service stays
// silent; a non-zero answer aborts the transfer.
int abort_when_cancelled(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const CancelToken*>(token)->cancelled() ? 1 : 0;
}

Error cancelled_error() {
  return Error(ErrorKind::kCancelled, "error sending request: the request was cancelled");
}

Error send_error(const std::string& detail) {
  return Error(ErrorKind::kSendFailed, "error sending request: " + detail);
}

}  // namespace

struct HttpClient::State {
  std::optional<std::string> user_agent;
  std::mutex mutex;
  std::vector<Easy> idle;

  Easy take(const CurlApi& api) {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Easy handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return Easy(api.easy_init(), EasyDeleter{&api});
  }

  // Only a handle whose transfer ended cleanly comes back: one that failed or
  // was aborted may hold a connection with half an answer still on it.
  void give_back(Easy handle) {
    // Reset drops every option but keeps the handle's live connections.
    handle.get_deleter().api->easy_reset(handle.get());
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
  }
};

namespace {

struct Attempt {
  std::string method;
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  const CancelToken* cancel = nullptr;
};

// Sends one request without following redirects. `redirect_to` receives the
// absolute target of a redirect answer, if any.
Result<HttpResponse> perform(const CurlApi& api, CURL* curl,
                             const std::optional<std::string>& user_agent, const Attempt& attempt,
                             std::string& redirect_to) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpResponse response;

  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(curl, CURLOPT_URL, attempt.url.c_str());
  api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  api.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  api.easy_setopt(curl, CURLOPT_READFUNCTION, read_nothing);
  if (user_agent) api.easy_setopt(curl, CURLOPT_USERAGENT, user_agent->c_str());
  if (attempt.cancel) {
    api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_cancelled);
    api.easy_setopt(curl, CURLOPT_XFERINFODATA, static_cast<const void*>(attempt.cancel));
  }

  // A body goes with every POST, PUT and PATCH (an empty one when none was
  // given) and with any other method that was given one.
  const std::string& method = attempt.method;
  bool sends_body =
      attempt.body.has_value() || method == "POST" || method == "PUT" || method == "PATCH";
  static const std::string kEmpty;
  const std::string& body = attempt.body ? *attempt.body : kEmpty;
  if (sends_body) {
    api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api.easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    if (method != "POST") api.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    api.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    api.easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    api.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  Slist list(nullptr, SlistDeleter{&api});
  auto append = [&](const std::string& line) -> bool {
    curl_slist* head = api.slist_append(list.get(), line.c_str());
    if (head == nullptr) return false;
    (void)list.release();  // the same list, now one longer (or new when it was empty)
    list.reset(head);
    return true;
  };
  bool has_content_type = false;
  bool ok = append("Expect:");  // never wait for 100-continue
  for (const auto& [name, value] : attempt.headers) {
    if (iequals(name, "Content-Type")) has_content_type = true;
    // "Name:" alone would remove the header; "Name;" sends it empty.
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would otherwise label a body as a form.
  if (sends_body && !has_content_type) ok = ok && append("Content-Type:");
  if (!ok) return make_error("out of memory");
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());

  CURLcode rc = api.easy_perform(curl);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return cancelled_error();
  if (rc != CURLE_OK) {
    // A body that breaks off after the status (a reset, fewer bytes than
    // announced, broken chunks) is no answer: read as complete, a cut list
    // would pass for a short one.
    long got = 0;
    api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got);
    if (got > 0 && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR)) {
      return send_error("the answer broke off after " + std::to_string(response.body.size()) +
                        " bytes");
    }
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : api.easy_strerror(rc);
    return send_error(text);
  }
  long status = 0;
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  char* location = nullptr;
  redirect_to.clear();
  if (api.easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    redirect_to = location;
  }
  return response;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpClient::~HttpClient() = default;

// Clients are made at start, so making one touches no library: libcurl is
// loaded and set up by the first request any client sends.
Result<std::shared_ptr<HttpClient>> HttpClient::create(std::optional<std::string> user_agent) {
  if (user_agent && !is_sendable_value(*user_agent)) {
    return make_error("the user agent holds control characters");
  }
  struct Concrete : HttpClient {};
  auto client = std::make_shared<Concrete>();
  client->state_ = std::make_shared<State>();
  client->state_->user_agent = std::move(user_agent);
  return std::shared_ptr<HttpClient>(std::move(client));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  if (!is_token(request.method)) return make_error("invalid HTTP method");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return make_error("invalid header name");
    // The value may be a secret: name the header, never show the value.
    if (!is_sendable_value(value)) {
      return make_error("the value of header `" + name + "` holds control characters");
    }
  }
  if (is_cancelled(request.cancel)) return cancelled_error();
  // A library that cannot be loaded is a failure to send, as an unreachable
  // network would be.
  auto loaded = curl_api();
  if (!loaded.ok()) return send_error(loaded.error().one_line());
  const CurlApi& api = **loaded;
  auto first = parse_url(api, request.url);
  if (!first.ok()) return first.error();
  const std::string origin = first->origin;
  Attempt attempt{request.method, request.url, request.headers, request.body, request.cancel};

  // One pooled handle for the length of the request, returned when its last
  // transfer ended cleanly and closed with its connections otherwise.
  struct Lease {
    State& state;
    Easy handle;
    ~Lease() {
      if (handle) state.give_back(std::move(handle));
    }
  } lease{*state_, state_->take(api)};
  if (!lease.handle) return make_error("could not initialise libcurl");
  for (int redirects = 0;; ++redirects) {
    std::string target;
    auto response = perform(api, lease.handle.get(), state_->user_agent, attempt, target);
    if (!response.ok()) {
      lease.handle.reset();
      return response;
    }
    if (!is_redirect(response->status) || target.empty()) return response;
    // Credentials travel in the headers, so only the same origin may be
    // followed; any other redirect is handed back to the caller as it came.
    auto next = parse_url(api, target);
    if (!next.ok() || next->origin != origin) return response;
    if (redirects >= kMaxRedirects)
      return Error(ErrorKind::kRedirectFailed, "error following redirect: too many redirects");
    int status = response->status;
    if (status == 303 ||
        ((status == 301 || status == 302) && attempt.method != "GET" && attempt.method != "HEAD")) {
      if (attempt.method != "HEAD") attempt.method = "GET";
      attempt.body.reset();
      std::erase_if(attempt.headers, [](const auto& header) {
        return iequals(header.first, "Content-Type") || iequals(header.first, "Content-Length");
      });
    }
    if (is_cancelled(attempt.cancel)) return cancelled_error();
    attempt.url = target;
    api.easy_reset(lease.handle.get());
  }
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace nv
