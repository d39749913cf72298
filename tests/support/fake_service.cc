/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor binds a kernel-chosen port and starts
 * an accept thread, and that thread gives each connection its own thread running
 * handle_connection. The handler parses requests by hand, records each one and picks the scripted
 * reply through answer_for. It then writes the reply, breaks it on purpose, holds it behind a
 * Gate, or never answers. One mutex guards all shared state: script, served counts, recorded
 * requests, open sockets, threads, gates and the abandoned count. changed_ wakes the wait_for_
 * helpers whenever a request is recorded or an unanswered connection closes.
 */
#include "tests/support/fake_service.h"

#include "common/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace nv::test {

namespace {

// A safety limit so that a request that never comes fails the test instead of
// hanging CI.
constexpr auto kWaitLimit = std::chrono::seconds(120);

// Lowercases byte by byte; the cast to unsigned char keeps bytes above 127 from reaching tolower
// as negative values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The standard phrase, so answers read as a real service's would.
const char* reason(int status) {
  // When reason_phrase has no phrase for the code, the word Status is used, so the status line
  // always has a reason text.
  const char* phrase = nv::reason_phrase(status);
  return phrase[0] != '\0' ? phrase : "Status";
}

// Buffered reads from one connection.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Gives the next line without its CRLF, reading more from the socket until one is buffered;
  // false when the peer closes or recv fails first. A bare LF does not end a line.
  bool line(std::string& out) {
    while (true) {
      auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        out = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Takes exactly n bytes and leaves any surplus, such as a pipelined next request, in the buffer
  // for later calls.
  bool bytes(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  // Appends whatever one recv returns, retrying when a signal interrupts it; end of stream (0) or
  // an error returns false, which ends the caller's loop.
  bool fill() {
    char tmp[16384];
    ssize_t n;
    do {
      n = ::recv(fd_, tmp, sizeof tmp, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// Loops because send may write only part of the data; MSG_NOSIGNAL makes a write to a closed peer
// fail instead of raising SIGPIPE in the test process.
bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// `body` as one chunk, then a chunk size that is no number.
std::string broken_chunked(const std::string& body) {
  char size[32];
  // Size line in hex, e.g. a 26-byte body gives 1a, then the body, CRLF and zz as the next size
  // line.
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return size + body + "\r\nzz\r\n";
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Both sides are lowercased, so Content-Type matches content-type; the first match wins and
    // later duplicates are ignored.
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

// Only status and body are set; the content type stays the Answer default.
Answer json_answer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer broken_answer(int status, std::string sent, const std::string& how) {
  Answer a = json_answer(status, std::move(sent));
  if (how == "short") {
    // Announces 100 bytes more than are sent, so the client is still waiting for body bytes when
    // the connection ends.
    a.announced_length = a.body.size() + 100;
  } else if (how == "reset") {
    a.announced_length = a.body.size() + 100;
    a.reset = true;
  } else if (how == "chunks") {
    a.broken_chunks = true;
  } else {
    // Any other word throws at once, so a mistyped mode in a test cannot quietly become a normal
    // answer.
    throw std::invalid_argument("unknown way to break an answer: " + how);
  }
  return a;
}

FakeService::FakeService() {
  // SOCK_CLOEXEC keeps the listening socket out of any program the process execs.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads which one was chosen.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once listen_fd_ and port_ are set, because serve uses them right away.
  accept_thread_ = std::thread([this] { serve(); });
}

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so a waiter cannot check open_ and go to sleep between this change and
    // the notify.
    open_ = true;
  }
  cv_.notify_all();
}

void Gate::wait() {
  std::unique_lock lock(mutex_);
  // The predicate form rechecks open_, so spurious wakeups are harmless and an open that came
  // before this call returns at once.
  cv_.wait(lock, [this] { return open_; });
}

// Order matters: gates open and sockets shut first so handlers blocked in wait or recv return, the
// listener closes so serve returns, and only then are threads joined.
FakeService::~FakeService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Answers held back must not keep their connections (and this) waiting.
    for (const auto& gate : gates_) gate->open();
    // shutdown rather than close, because each handler still owns its descriptor and closes it
    // itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and joined without it, since each handler takes mutex_ on its way
    // out; the accept thread is already joined, so no new threads can be added.
    threads.swap(connection_threads_);
  }
  for (auto& t : threads) t.join();
}

std::string FakeService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeService::on(const std::string& method, const std::string& path, Answer answer) {
  on_sequence(method, path, {std::move(answer)});
}

void FakeService::on_sequence(const std::string& method, const std::string& path,
                              std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  for (const Answer& answer : answers) {
    // Kept so the destructor can open every gate even if the test never does.
    if (answer.hold) gates_.push_back(answer.hold);
  }
  script_[{method, path}] = std::move(answers);
  // Scripting a route again restarts its sequence from the first answer.
  served_[{method, path}] = 0;
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the test can read it while handlers keep appending.
  return requests_;
}

std::vector<RecordedRequest> FakeService::requests_to(const std::string& method,
                                                      const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

// The count is recomputed from requests_ on every wakeup, so clear_requests resets progress;
// unlike the overload below, a timeout here records no test failure.
bool FakeService::wait_for_requests(const std::string& method, const std::string& path,
                                    size_t count) {
  auto enough = [&] {
    size_t seen = 0;
    for (const auto& r : requests_) {
      if (r.method == method && r.path == path) ++seen;
    }
    return seen >= count;
  };
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(60), enough);
}

void FakeService::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool FakeService::wait_for_requests(size_t count) {
  std::unique_lock lock(mutex_);
  bool arrived = changed_.wait_for(lock, kWaitLimit, [&] { return requests_.size() >= count; });
  EXPECT_TRUE(arrived) << requests_.size() << " of " << count << " requests arrived";
  return arrived;
}

bool FakeService::wait_for_abandoned(size_t count) {
  std::unique_lock lock(mutex_);
  // abandoned_ is not reset by clear_requests, so count is cumulative over the service's life.
  bool closed = changed_.wait_for(lock, kWaitLimit, [&] { return abandoned_ >= count; });
  EXPECT_TRUE(closed) << abandoned_ << " of " << count << " unanswered connections were closed";
  return closed;
}

void FakeService::serve() {
  while (true) {
    // Any error other than EINTR ends the loop; this is how the destructor's shutdown and close of
    // the listener stop serve.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked under the lock the destructor uses, so a connection accepted during shutdown is
    // closed here rather than left without a handler.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    // One thread per connection, so a held or never-answered request does not block other
    // connections.
    connection_threads_.emplace_back([this, fd] { handle_connection(fd); });
  }
}

// Records the request before choosing an answer, so unscripted, held and never-answered requests
// are all visible to waiters.
Answer FakeService::answer_for(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  changed_.notify_all();
  auto it = script_.find({request.method, request.path});
  if (it == script_.end() || it->second.empty()) {
    return json_answer(404, R"({"code":"NOT_FOUND","message":"not scripted"})");
  }
  size_t& n = served_[{request.method, request.path}];
  // Clamped so the last answer repeats: with three answers, the fifth request has n at 4 and gets
  // index min(4, 2) = 2.
  size_t index = std::min(n, it->second.size() - 1);
  ++n;
  return it->second[index];
}

// Serves requests in turn on one keep-alive connection until the peer closes, a request line is
// malformed, or the answer calls for closing.
void FakeService::handle_connection(int fd) {
  Reader reader(fd);
  while (true) {
    RecordedRequest req;
    std::string line;
    if (!reader.line(line)) break;
    // Blank lines before a request line are skipped.
    if (line.empty()) continue;
    auto sp1 = line.find(' ');
    // The target lies between the first and last space, e.g. GET /a?b=1 HTTP/1.1 gives /a?b=1; a
    // line with a single space ends the connection.
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) break;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Without a query, find gives npos and substr keeps the whole target.
    req.path = req.target.substr(0, req.target.find('?'));
    bool chunked = false;
    size_t length = 0;
    bool close_after = false;
    while (reader.line(line) && !line.empty()) {
      auto colon = line.find(':');
      // Lines without a colon are neither recorded nor interpreted.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      // The name is kept as sent and the value loses only leading blanks, so tests see headers
      // close to the wire form.
      req.headers.emplace_back(name, value);
      std::string lname = lower(name);
      if (lname == "content-length") length = std::stoul(value);
      if (lname == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) {
        chunked = true;
      }
      if (lname == "connection" && lower(value) == "close") close_after = true;
      if (lname == "expect" && lower(value) == "100-continue") {
        // Sent before the body is read, since a client waiting for it may hold the body back.
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      }
    }
    if (chunked) {
      while (reader.line(line)) {
        // Chunk size is parsed as hex and stoul stops at the first non-hex character, e.g. 1a
        // gives 26.
        size_t size = std::stoul(line, nullptr, 16);
        std::string chunk;
        if (size == 0) {
          // Consumes the line after the zero-size chunk, normally the empty line that ends the
          // body, so the next request line starts clean.
          reader.line(line);
          break;
        }
        if (!reader.bytes(size, chunk)) break;
        req.body += chunk;
        // Consumes the CRLF that follows each chunk's data.
        reader.line(line);
      }
    } else if (length > 0) {
      if (!reader.bytes(length, req.body)) break;
    }
    Answer answer = answer_for(req);
    // The request is already recorded, so the test can observe it while the answer waits here.
    if (answer.hold) answer.hold->wait();
    if (answer.never) {
      // Reads until the client gives up (or the service stops).
      std::string ignored;
      // Drains input until recv reports close or error; the destructor's shutdown also ends this
      // loop.
      while (reader.line(ignored)) {
      }
      std::lock_guard lock(mutex_);
      ++abandoned_;
      changed_.notify_all();
      break;
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
    // These statuses and HEAD answers get no Content-Type, length header or body.
    bool no_body = answer.status == 204 || answer.status == 304 || req.method == "HEAD";
    if (!no_body) {
      out += "Content-Type: " + answer.content_type + "\r\n";
      if (answer.broken_chunks) {
        out += "Transfer-Encoding: chunked\r\n";
      } else {
        out += "Content-Length: " +
               std::to_string(answer.announced_length.value_or(answer.body.size())) + "\r\n";
      }
    }
    // Extra headers follow the generated ones and may repeat their names.
    for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    if (!no_body) out += answer.broken_chunks ? broken_chunked(answer.body) : answer.body;
    bool sent = send_all(fd, out);
    if (answer.reset) {
      // Closing with a zero linger time sends a reset, not an orderly end.
      linger abort_now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    }
    // Any deliberately broken answer ends the connection after sending, so the client meets the
    // short body, reset or bad chunk rather than a further response.
    if (!sent || close_after || answer.announced_length || answer.broken_chunks || answer.reset)
      break;
  }
  // Closing and removing the fd under the lock keeps the destructor from shutting down a
  // descriptor number after it was closed and reused.
  std::lock_guard lock(mutex_);
  ::close(fd);
  std::erase(open_fds_, fd);
}

// Borrows a kernel-chosen free port without ever listening on it, so connections to it are refused
// until some other socket takes the port.
std::string unreachable_base_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);  // bound but never listening: nothing answers on this port now
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace nv::test
