/*
 * Tests the line reader and the output channel of the stdio transport over a real pipe. The reader
 * is fed pipes that are already closed and pipes that are empty and non-blocking, and the channel
 * writes into a non-blocking pipe that fills up. Each Pipe owns both of its descriptors, and
 * closing the write end is what lets a reader see the end of input.
 */
#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace nv::mcp {
namespace {

// An end set to -1 counts as closed, so the destructor skips it and never closes a descriptor
// twice.
struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Closing the write end makes the reader's read return 0, which is how End is reached.
  void close_write() {
    ::close(write_end);
    write_end = -1;
  }
};

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

TEST(LineReader, SplitsLinesAndKeepsAnUnterminatedLastLine) {
  Pipe pipe;
  std::string input = "first\r\n\nsecond\nlast";
  ASSERT_EQ(::write(pipe.write_end, input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  pipe.close_write();
  LineReader reader(pipe.read_end);
  // Lines split on '\n' only, so the '\r' stays in "first\r" and the two newlines in a row give an
  // empty line. The unterminated "last" still comes back as a Line, and only after it comes End.
  for (std::string expected : {"first\r", "", "second", "last"}) {
    auto next = reader.next();
    ASSERT_EQ(next.status, LineReader::Status::Line);
    EXPECT_EQ(next.text, expected);
  }
  EXPECT_EQ(reader.next().status, LineReader::Status::End);
}

TEST(LineReader, WaitsOnANonBlockingInputInsteadOfEndingIt) {
  Pipe pipe;
  set_nonblocking(pipe.read_end);
  LineReader reader(pipe.read_end);
  LineReader::Next first;
  LineReader::Next after;
  std::atomic<bool> reading{false};
  std::thread consumer([&] {
    reading = true;
    first = reader.next();
    after = reader.next();
  });
  // Write only once the reader is about to read, so that it meets an empty
  // non-blocking pipe first.
  while (!reading) std::this_thread::yield();
  std::string input = "hello\n";
  // The reader meets the empty pipe first, where read reports "try again" rather than 0. The test
  // expects it to wait and return the line, not End.
  ASSERT_EQ(::write(pipe.write_end, input.data(), input.size()), 6);
  pipe.close_write();
  consumer.join();
  EXPECT_EQ(first.status, LineReader::Status::Line);
  EXPECT_EQ(first.text, "hello");
  EXPECT_EQ(after.status, LineReader::Status::End);
}

TEST(OutputChannel, WritesWholeLinesThroughAFullNonBlockingPipe) {
  Pipe pipe;
  set_nonblocking(pipe.write_end);
  OutputChannel out(pipe.write_end);
  // Larger than a pipe's buffer, so the writer meets "try again" on the way.
  std::string line(1 << 20, 'x');
  std::string received;
  // Without this concurrent reader the full pipe would never drain, and write_line could not
  // finish.
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipe.read_end, buf, sizeof buf)) > 0)
      received.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(out.write_line(line));
  // With the write end closed the drain's read returns 0, so its loop ends and the join returns.
  pipe.close_write();
  drain.join();
  // The one extra byte is the newline that write_line adds.
  ASSERT_EQ(received.size(), line.size() + 1);
  // Compared as a bool so that a failure does not print both megabyte strings.
  EXPECT_TRUE(received == line + "\n");
}

}  // namespace
}  // namespace nv::mcp
