// The server loop in-process over pipes: the cancellation token a handler
// sees is cancelled by the client's notifications/cancelled and by the end
// of the input, and a cancelled request gets no answer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mcp/server.h"

namespace nv::mcp {
namespace {

using namespace std::chrono_literals;

// A safety limit so that a fault fails the test instead of hanging CI.
constexpr auto kLimit = 120s;

// Answers tools/call only when its wait on the request's token ends, and
// records whether cancellation ended it.
class WaitingHandler : public Handler {
 public:
  Answer handle_request(const Request& request, const Session&) override {
    if (request.method != "tools/call") return Json{{"protocolVersion", "2025-06-18"}};
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    changed_.notify_all();
    bool cut = !request.cancel->sleep_for(kLimit);
    {
      std::lock_guard lock(mutex_);
      cut_short_ = cut;
    }
    changed_.notify_all();
    return Json::object();
  }

  bool wait_started() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit, [&] { return started_; });
  }
  // Whether cancellation ended the call's wait; none when it is still waiting.
  std::optional<bool> wait_finished() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kLimit, [&] { return cut_short_.has_value(); });
    return cut_short_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::optional<bool> cut_short_;
};

// serve() on a thread of its own, fed and read through pipes.
class Served {
 public:
  explicit Served(Handler& handler) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    in_ = in[1];
    out_ = out[0];
    out_write_ = out[1];
    thread_ = std::thread([&handler, in_read = in[0], out_write = out[1]] {
      (void)serve(handler, in_read, out_write);
      ::close(in_read);
    });
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
         R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  }
  ~Served() {
    end_input();
    if (out_write_ >= 0) ::close(out_write_);
    ::close(out_);
  }

  void send(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(::write(in_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // Ends the input and waits for serve() to return.
  void end_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (thread_.joinable()) thread_.join();
  }
  // Everything written, once serve() has returned and the handler is done.
  std::string output() {
    end_input();
    ::close(out_write_);
    out_write_ = -1;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }

 private:
  int in_ = -1;
  int out_ = -1;
  int out_write_ = -1;
  std::thread thread_;
};

TEST(ServerCancellation, NotificationCancelsTheHandlersTokenAndDropsTheAnswer) {
  WaitingHandler handler;
  Served served(handler);
  served.send(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"x"}})");
  ASSERT_TRUE(handler.wait_started());
  served.send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})");
  EXPECT_EQ(handler.wait_finished(), std::optional<bool>(true));
  served.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  std::string output = served.output();
  EXPECT_NE(output.find(R"("id":1)"), std::string::npos) << output;
  EXPECT_EQ(output.find("slow"), std::string::npos) << output;
}

TEST(ServerCancellation, TheEndOfTheInputCancelsCallsStillRunning) {
  WaitingHandler handler;
  Served served(handler);
  served.send(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"x"}})");
  ASSERT_TRUE(handler.wait_started());
  served.end_input();
  EXPECT_EQ(handler.wait_finished(), std::optional<bool>(true));
  EXPECT_EQ(served.output().find("slow"), std::string::npos);
}

}  // namespace
}  // namespace nv::mcp
