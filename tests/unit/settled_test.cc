// The once-settled cell that start-up's credential read is shared through:
// readers wait for a value settled on another thread, continuations run once
// whether they are attached before or after it is settled.
#include "common/settled.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nv {
namespace {

TEST(Settled, AValueGivenIsSettledAtOnce) {
  Settled<std::optional<std::string>> key = "k";
  EXPECT_TRUE(key.is_settled());
  EXPECT_EQ(key.get(), "k");
  EXPECT_EQ(Settled<std::optional<std::string>>().get(), std::nullopt);
  auto doubled = Settled<int>(21).then([](int v) { return v * 2; });
  EXPECT_TRUE(doubled.is_settled());
  EXPECT_EQ(doubled.get(), 42);
}

// Readers and continuations all see the one value, however they interleave
// with the background work.
TEST(Settled, ReadersWaitForTheBackgroundWork) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto source = Settled<std::string>::in_background([released] {
    released.wait();
    return std::string("stored");
  });
  std::atomic<int> runs{0};
  auto length = source.then([&runs](const std::string& v) {
    ++runs;
    return v.size();
  });
  EXPECT_FALSE(source.is_settled());
  EXPECT_FALSE(length.is_settled());

  std::vector<std::thread> readers;
  std::atomic<int> agreed{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      if (source.get() == "stored" && length.get() == 6) ++agreed;
    });
  }
  release.set_value();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(agreed, 8);
  EXPECT_EQ(runs, 1);

  int late = 0;
  source.when_settled([&late](const std::string& v) { late = static_cast<int>(v.size()); });
  EXPECT_EQ(late, 6);  // attached after settling: run at once
}

}  // namespace
}  // namespace nv
