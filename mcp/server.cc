#include "mcp/server.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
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

// Requests in flight: their cancellation flags, and how many quick ones run.
class InFlight {
 public:
  std::shared_ptr<std::atomic<bool>> begin(const std::string& key, bool quick) {
    std::lock_guard lock(mutex_);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    flags_[key] = flag;
    if (quick) ++quick_;
    return flag;
  }
  void end(const std::string& key, const std::shared_ptr<std::atomic<bool>>& flag, bool quick) {
    std::lock_guard lock(mutex_);
    auto it = flags_.find(key);
    if (it != flags_.end() && it->second == flag) flags_.erase(it);
    if (quick && --quick_ == 0) cv_.notify_all();
  }
  void cancel(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = flags_.find(key);
    if (it != flags_.end()) it->second->store(true);
  }
  void wait_quick() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return quick_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags_;
  int quick_ = 0;
};

// Everything request threads share; it outlives the loop, because requests
// that are still running when the input ends are abandoned, not joined.
struct Shared {
  explicit Shared(int out_fd) : out(out_fd) {}
  OutputChannel out;
  InFlight in_flight;
  Session session;
};

Answer call_handler(Handler& handler, const Request& request, const Session& session) {
  try {
    return handler.handle_request(request, session);
  } catch (const std::exception& e) {
    return RpcError{kInternalError, std::string("internal error: ") + e.what(), std::nullopt};
  } catch (...) {
    return RpcError{kInternalError, "internal error", std::nullopt};
  }
}

void dispatch(Handler& handler, const std::shared_ptr<Shared>& shared, Request request) {
  std::string key = to_compact(request.id);
  bool quick = is_quick_method(request.method);
  auto flag = shared->in_flight.begin(key, quick);
  Json id = request.id;
  try {
    std::thread([&handler, shared, request = std::move(request), key, flag, quick] {
      Answer answer = call_handler(handler, request, shared->session);
      if (!flag->load()) shared->out.write_line(to_compact(answer_message(request.id, answer)));
      shared->in_flight.end(key, flag, quick);
    }).detach();
  } catch (const std::system_error& e) {
    // The system refuses another thread (a process or memory limit): this
    // request is refused, the server and the requests in flight go on.
    RpcError refused{kInternalError, std::string("internal error: ") + e.what(), std::nullopt};
    shared->out.write_line(to_compact(error_message(id, refused)));
    shared->in_flight.end(key, flag, quick);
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

Incoming classify(const std::string& line) {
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
    params = *p;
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

}  // namespace

bool is_quick_method(const std::string& method) {
  return method != "tools/call";
}

Status serve(Handler& handler, int in_fd, int out_fd) {
  ::signal(SIGPIPE, SIG_IGN);
  auto shared = std::make_shared<Shared>(out_fd);
  LineReader reader(in_fd);
  bool started = false;

  auto write = [&](const Json& message) { return shared->out.write_line(to_compact(message)); };

  while (true) {
    auto line = reader.next();
    if (line.status == LineReader::Status::End) break;
    if (line.status == LineReader::Status::TooLong) {
      write(error_message(nullptr, {kParseError, "Parse error: message too large", std::nullopt}));
      continue;
    }
    std::string_view text = line.text;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.find_first_not_of(" \t") == std::string_view::npos) continue;

    Incoming in = classify(std::string(text));
    if (in.kind == Kind::Invalid) {
      write(error_message(in.error_id, in.error));
      continue;
    }
    if (in.kind == Kind::Response) continue;
    Request& request = in.request;
    if (in.kind == Kind::Notification) {
      if (request.method == "notifications/cancelled") {
        auto id = request.params.find("requestId");
        if (id != request.params.end()) shared->in_flight.cancel(to_compact(*id));
      }
      continue;
    }

    bool is_initialize = request.method == "initialize" && valid_initialize_params(request.params);
    if (!started) {
      if (request.method == "ping") {
        write(answer_message(request.id, Json::object()));
        continue;
      }
      if (is_initialize) {
        shared->session.record_client_version(
            negotiate_version(request.params["protocolVersion"].get<std::string>()));
        Answer answer = call_handler(handler, request, shared->session);
        if (!write(answer_message(request.id, answer))) {
          return make_error("failed to send initialize response: " +
                            system_error_text(shared->out.last_error()));
        }
        started = true;
        continue;
      }
      auto missing = missing_meta_fields(request.params);
      if (!missing.empty()) {
        write(error_message(request.id,
                            {kInvalidParams, missing_meta_message(missing), std::nullopt}));
        continue;
      }
      if (request.method == "server/discover") {
        write(answer_message(request.id, call_handler(handler, request, shared->session)));
        continue;
      }
      std::string version = *meta_protocol_version(request.params);
      if (!is_supported_version(version)) {
        Json data = {{"requested", version}, {"supported", supported_versions_json()}};
        write(error_message(request.id,
                            {kUnsupportedProtocolVersion, "Unsupported protocol version", data}));
        continue;
      }
      shared->session.start_without_initialize();
      started = true;
    } else if (is_initialize) {
      shared->session.record_client_version(request.params["protocolVersion"].get<std::string>());
    }
    dispatch(handler, shared, std::move(request));
  }

  if (!started) return make_error("connection closed: initialize request");
  // Quick requests are answered before the end; tool calls still running
  // belong to a client that has gone away and are abandoned.
  shared->in_flight.wait_quick();
  return {};
}

}  // namespace nv::mcp
