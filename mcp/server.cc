#include "mcp/server.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "common/atomic_file.h"
#include "mcp/protocol.h"
#include "mcp/stdio_transport.h"

namespace nv::mcp {

namespace {

Json error_message(const Json& id, const RpcError& error) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = error.to_json();
  return out;
}

Json answer_message(const Json& id, const Answer& answer) {
  if (const auto* error = std::get_if<RpcError>(&answer)) return error_message(id, *error);
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::get<Json>(answer);
  return out;
}

// Requests in flight: their cancellation tokens, and how many quick ones run.
class InFlight {
 public:
  std::shared_ptr<CancelToken> begin(const std::string& key, bool quick) {
    auto token = std::make_shared<CancelToken>();
    std::lock_guard lock(mutex_);
    running_.emplace(key, Running{token, quick});
    if (quick) ++quick_;
    return token;
  }
  void end(const std::string& key, const std::shared_ptr<CancelToken>& token, bool quick) {
    std::lock_guard lock(mutex_);
    auto [first, last] = running_.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (it->second.token == token) {
        running_.erase(it);
        break;
      }
    }
    if (quick && --quick_ == 0) cv_.notify_all();
  }
  // The client cancelled the request with this id (every one, should it have
  // reused the id while one was still running).
  void cancel(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto [first, last] = running_.equal_range(key);
    for (auto it = first; it != last; ++it) it->second.token->cancel();
  }
  // The session ended: no one waits for the slow requests any more, so their
  // work stops. Quick ones are still answered.
  void cancel_slow() {
    std::lock_guard lock(mutex_);
    for (auto& [key, running] : running_) {
      if (!running.quick) running.token->cancel();
    }
  }
  void wait_quick() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return quick_ == 0; });
  }

 private:
  struct Running {
    std::shared_ptr<CancelToken> token;
    bool quick = false;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<std::string, Running> running_;
  int quick_ = 0;
};

// Everything request threads share; it outlives the loop, because requests
// that are still running when the input ends are cancelled, not joined.
struct Shared {
  explicit Shared(int out_fd) : out(out_fd) {}
  OutputChannel out;
  InFlight in_flight;
  Session session;
};

RpcError internal_error(const std::exception& e) {
  return RpcError{kInternalError, std::string("internal error: ") + e.what(), std::nullopt};
}

Answer call_handler(Handler& handler, const Request& request, const Session& session) {
  try {
    return handler.handle_request(request, session);
  } catch (const std::exception& e) {
    return internal_error(e);
  } catch (...) {
    return RpcError{kInternalError, "internal error", std::nullopt};
  }
}

// Writes the refusal of a request; when not even that fits in memory, the
// client hears nothing of it.
void refuse(OutputChannel& out, const Json& id, const RpcError& error) {
  try {
    out.write_line(to_compact(error_message(id, error)));
  } catch (const std::exception&) {
  }
}

void dispatch(Handler& handler, const std::shared_ptr<Shared>& shared, Request request) {
  std::string key = to_compact(request.id);
  bool quick = is_quick_method(request.method);
  Json id = request.id;
  auto token = shared->in_flight.begin(key, quick);
  request.cancel = token;
  try {
    std::thread([&handler, shared, request = std::move(request), key, token, quick] {
      std::optional<RpcError> refused;
      try {
        Answer answer = call_handler(handler, request, shared->session);
        // A cancelled request gets no answer: the client no longer waits for it.
        if (!token->cancelled()) {
          shared->out.write_line(to_compact(answer_message(request.id, answer)));
        }
      } catch (const std::exception& e) {
        // The answer does not fit in memory: the request is refused instead.
        refused = internal_error(e);
      }
      if (refused && !token->cancelled()) refuse(shared->out, request.id, *refused);
      shared->in_flight.end(key, token, quick);
    }).detach();
  } catch (const std::exception& e) {
    // The system refuses another thread (a process or memory limit): this
    // request is refused, the server and the requests in flight go on.
    shared->in_flight.end(key, token, quick);
    refuse(shared->out, id, internal_error(e));
  }
}

enum class Kind { Request, Notification, Response, Invalid };

struct Incoming {
  Kind kind = Kind::Invalid;
  Request request;
  RpcError error;
  Json error_id;  // the id to answer an invalid message with
};

bool valid_id(const Json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

Incoming classify(std::string_view line) {
  Incoming in;
  in.error_id = nullptr;
  auto parsed = parse_json(line);
  if (!parsed) {
    in.error = {kParseError, "Parse error: " + parsed.error().message, std::nullopt};
    return in;
  }
  Json& msg = parsed.value();
  if (!msg.is_object()) {
    // Batches were removed from the protocol; an array is not a request.
    in.error = {kInvalidRequest, "Invalid Request", std::nullopt};
    return in;
  }
  bool has_id = msg.contains("id");
  if (has_id && valid_id(msg["id"])) in.error_id = msg["id"];
  const std::string* version = string_member(msg, "jsonrpc");
  if (!version || *version != "2.0") {
    in.error = {kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"", std::nullopt};
    return in;
  }
  auto method = msg.find("method");
  if (method == msg.end()) {
    if (msg.contains("result") || msg.contains("error")) {
      in.kind = Kind::Response;
      return in;
    }
    in.error = {kInvalidRequest, "Invalid Request: no method", std::nullopt};
    return in;
  }
  if (!method->is_string()) {
    in.error = {kInvalidRequest, "Invalid Request: \"method\" must be a string", std::nullopt};
    return in;
  }
  Json params = Json::object();
  if (auto p = msg.find("params"); p != msg.end() && !p->is_null()) {
    if (!p->is_object()) {
      in.error = {kInvalidRequest, "Invalid Request: \"params\" must be an object", std::nullopt};
      return in;
    }
    params = std::move(*p);  // moved, not copied: it may be most of a very long line
  }
  in.request.method = method->get<std::string>();
  in.request.params = std::move(params);
  if (!has_id) {
    in.kind = Kind::Notification;
    return in;
  }
  if (!valid_id(msg["id"])) {
    in.error = {kInvalidRequest, "Invalid Request: \"id\" must be a string or an integer",
                std::nullopt};
    return in;
  }
  in.request.id = msg["id"];
  in.kind = Kind::Request;
  return in;
}

// Every call in flight may hold a connection (and a child's pipes); the
// common soft limit of 1,024 open files runs out at a few hundred concurrent
// calls, which then fail to connect. The hard limit is what the system grants.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// The loop's side of the connection: the session start and what becomes of
// each line.
class LineHandler {
 public:
  LineHandler(Handler& handler, std::shared_ptr<Shared> shared)
      : handler_(handler), shared_(std::move(shared)) {}

  bool started() const { return started_; }

  // Handles one line. `refuse_id` is the id to refuse the line with should
  // handling it fail, or none when it is a message no one waits an answer
  // for. An error ends the service: the answer to initialize was not sent.
  Status take(std::string_view text, std::optional<Json>& refuse_id) {
    Incoming in = classify(text);
    if (in.kind == Kind::Invalid) {
      write(error_message(in.error_id, in.error));
      return {};
    }
    Request& request = in.request;
    if (in.kind == Kind::Response || in.kind == Kind::Notification) {
      refuse_id.reset();
      if (in.kind == Kind::Notification && request.method == "notifications/cancelled") {
        auto id = request.params.find("requestId");
        if (id != request.params.end()) shared_->in_flight.cancel(to_compact(*id));
      }
      return {};
    }
    refuse_id = request.id;

    bool is_initialize = request.method == "initialize" && valid_initialize_params(request.params);
    if (!started_) {
      if (request.method == "ping") {
        write(answer_message(request.id, Json::object()));
        return {};
      }
      if (is_initialize) {
        record_version(request);
        Answer answer = call_handler(handler_, request, shared_->session);
        if (!write(answer_message(request.id, answer))) {
          return make_error("failed to send initialize response: " +
                            system_error_text(shared_->out.last_error()));
        }
        started_ = true;
        return {};
      }
      auto missing = missing_meta_fields(request.params);
      if (!missing.empty()) {
        write(error_message(request.id,
                            {kInvalidParams, missing_meta_message(missing), std::nullopt}));
        return {};
      }
      if (request.method == "server/discover") {
        write(answer_message(request.id, call_handler(handler_, request, shared_->session)));
        return {};
      }
      std::string version = *meta_protocol_version(request.params);
      if (!is_supported_version(version)) {
        Json data = {{"requested", version}, {"supported", supported_versions_json()}};
        write(error_message(request.id,
                            {kUnsupportedProtocolVersion, "Unsupported protocol version", data}));
        return {};
      }
      shared_->session.start_without_initialize();
      started_ = true;
    } else if (is_initialize) {
      record_version(request);
    }
    dispatch(handler_, shared_, std::move(request));
    return {};
  }

  bool write(const Json& message) { return shared_->out.write_line(to_compact(message)); }

 private:
  // Every initialize, the first or a later one, records the version the
  // answer agrees to, so that the requests after it follow that version.
  void record_version(const Request& request) {
    shared_->session.record_client_version(
        negotiate_version(request.params["protocolVersion"].get<std::string>()));
  }

  Handler& handler_;
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
};

}  // namespace

bool is_quick_method(const std::string& method) {
  return method != "tools/call";
}

Status serve(Handler& handler, int in_fd, int out_fd) {
  ::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  auto shared = std::make_shared<Shared>(out_fd);
  LineReader reader(in_fd);
  LineHandler lines(handler, shared);

  while (true) {
    LineReader::Next line;
    try {
      line = reader.next();
    } catch (const std::bad_alloc&) {
      line.status = LineReader::Status::OutOfMemory;
    }
    if (line.status == LineReader::Status::End) break;
    if (line.status == LineReader::Status::TooLong) {
      lines.write(
          error_message(nullptr, {kParseError, "Parse error: message too large", std::nullopt}));
      continue;
    }
    if (line.status == LineReader::Status::OutOfMemory) {
      refuse(shared->out, nullptr, internal_error(std::bad_alloc()));
      continue;
    }
    std::string_view text = line.text;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.find_first_not_of(" \t") == std::string_view::npos) continue;

    // A line may fail for want of memory (a huge message under a memory
    // limit) while it is parsed or dispatched: that one message is refused,
    // and the memory it held is free again for the next.
    std::optional<Json> refuse_id = Json(nullptr);
    std::optional<RpcError> refused;
    try {
      if (Status taken = lines.take(text, refuse_id); !taken.ok()) return taken;
    } catch (const std::exception& e) {
      refused = internal_error(e);
    }
    if (refused && refuse_id) {
      std::string().swap(line.text);  // its memory back before the answer
      refuse(shared->out, *refuse_id, *refused);
    }
  }

  if (!lines.started()) return make_error("connection closed: initialize request");
  // Quick requests are answered before the end; tool calls still running
  // belong to a client that has gone away: their work is cancelled and their
  // answers dropped.
  shared->in_flight.cancel_slow();
  shared->in_flight.wait_quick();
  return {};
}

}  // namespace nv::mcp
