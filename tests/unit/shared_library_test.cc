#include "common/shared_library.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace nv {
namespace {

using Cosine = double (*)(double);

TEST(SharedLibrary, FindsAndCallsAFunctionOfAnOpenedLibrary) {
  auto library = SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(library.ok()) << library.error().one_line();
  auto cosine = library->function<Cosine>("cos");
  ASSERT_TRUE(cosine.ok()) << cosine.error().one_line();
  EXPECT_DOUBLE_EQ((*cosine)(0.0), 1.0);
}

TEST(SharedLibrary, FailuresAreErrorsNamingWhatIsMissing) {
  auto missing = SharedLibrary::open("libnorvane-does-not-exist.so.7");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().one_line().find("libnorvane-does-not-exist.so.7"), std::string::npos)
      << missing.error().one_line();

  auto library = SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(library.ok()) << library.error().one_line();
  auto symbol = library->function<Cosine>("norvane_no_such_function");
  ASSERT_FALSE(symbol.ok());
  EXPECT_NE(symbol.error().one_line().find("norvane_no_such_function"), std::string::npos)
      << symbol.error().one_line();
}

// One owner of the handle: a moved-from library looks nothing up (an error,
// not a crash) and the handle is closed once, by its last owner.
TEST(SharedLibrary, MovingHandsOverTheOneHandle) {
  auto opened = SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(opened.ok()) << opened.error().one_line();
  SharedLibrary first = std::move(opened).value();
  SharedLibrary second = std::move(first);
  EXPECT_FALSE(first.function<Cosine>("cos").ok());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(second.function<Cosine>("cos").ok());

  auto other = SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(other.ok()) << other.error().one_line();
  second = std::move(other).value();  // closes the handle it held before
  auto cosine = second.function<Cosine>("cos");
  ASSERT_TRUE(cosine.ok());
  EXPECT_DOUBLE_EQ((*cosine)(0.0), 1.0);
}

}  // namespace
}  // namespace nv
