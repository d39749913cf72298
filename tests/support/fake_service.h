// A fake web service for end-to-end tests: a real HTTP/1.1 server on
// 127.0.0.1 (a free port), started by the test. It answers what the test
// scripts per method and path and records every request exactly as it came:
// method, raw target, headers in the order received, body. It reads the
// socket itself because tests check the order of headers on the wire, which
// HTTP server libraries do not keep.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nv::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // target without the query
  Headers headers;     // in the order received
  std::string body;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  // The names of the headers, in order.
  std::vector<std::string> header_names() const;
};

// Holds answers back: a request whose answer carries an unopened gate is
// recorded at once but answered only when the test opens the gate (or the
// service stops). Once open, it stays open.
class Gate {
 public:
  void open();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Headers headers;  // extra headers
  // Announces this Content-Length but sends only `body`, then closes the
  // connection: a body that breaks off mid-read.
  std::optional<size_t> announced_length;
  // Ends the connection with a reset instead of closing it after the body;
  // with `announced_length`, mid-body.
  bool reset = false;
  // Sends `body` as one chunk, then a chunk size that is not hexadecimal.
  bool broken_chunks = false;
  // Records the request and never answers: the connection stays open until
  // the client closes it (see wait_for_abandoned).
  bool never = false;
  // Answered only once this gate is open.
  std::shared_ptr<Gate> hold;
};

// An answer whose body breaks off in the given way after `sent`: "short"
// (fewer bytes than announced), "reset" or "chunks" (broken chunked encoding).
Answer broken_answer(int status, std::string sent, const std::string& how);

// Convenience: a JSON answer with the given status.
Answer json_answer(int status, std::string body);

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  int port() const { return port_; }

  // Answers `method` + `path` (path without query) with `answer` every time.
  void on(const std::string& method, const std::string& path, Answer answer);
  // Answers with each of `answers` in turn; the last one repeats.
  void on_sequence(const std::string& method, const std::string& path, std::vector<Answer> answers);
  // Unscripted requests get 404 {"code":"NOT_FOUND","message":"not scripted"}.

  std::vector<RecordedRequest> requests() const;
  // Requests whose method and path match.
  std::vector<RecordedRequest> requests_to(const std::string& method,
                                           const std::string& path) const;
  void clear_requests();
  // Waits until at least `count` requests with this method and path have
  // come in; false when they have not after a generous limit.
  bool wait_for_requests(const std::string& method, const std::string& path, size_t count = 1);

  // Waits until `count` requests have arrived in all. False (and a test
  // failure) when they do not come within a generous limit.
  bool wait_for_requests(size_t count);
  // Waits until the client has closed `count` connections whose request got
  // no answer (see Answer::never).
  bool wait_for_abandoned(size_t count);

 private:
  void serve();
  void handle_connection(int fd);
  Answer answer_for(const RecordedRequest& request);

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  size_t abandoned_ = 0;
  std::vector<std::thread> connection_threads_;
  std::vector<int> open_fds_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, std::vector<Answer>> script_;
  std::map<std::pair<std::string, std::string>, size_t> served_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Gate>> gates_;  // opened when the service stops
};

// A base URL on 127.0.0.1 where nothing listens (connections are refused).
std::string unreachable_base_url();

}  // namespace nv::test
