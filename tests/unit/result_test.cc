/*
 * Checks how Error renders itself. report() prints the message, then a "Caused by:" block whose
 * causes are indented four spaces and numbered from zero when there are several. one_line() joins
 * message and causes with colons. context() pushes the old message down as the first cause and
 * keeps the error's kind.
 */
#include "common/result.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

TEST(ErrorReport, NoCauseIsTheMessageAlone) {
  EXPECT_EQ(Error("cannot tell where your home folder is (HOME is not set)").report(),
            "cannot tell where your home folder is (HOME is not set)");
}

TEST(ErrorReport, OneCauseIsIndentedByFourSpaces) {
  Error e("building HTTP client", {"no TLS backend\nsecond line"});
  EXPECT_EQ(e.report(), "building HTTP client\n\nCaused by:\n    no TLS backend\n    second line");
}

TEST(ErrorReport, SeveralCausesAreNumberedFromZero) {
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.report(), "outer\n\nCaused by:\n    0: middle\n    1: inner");
  EXPECT_EQ(e.one_line(), "outer: middle: inner");
}

TEST(ErrorReport, MultiLineCauseContinuesAtItsColumn) {
  Error e("top", {"a\nb", "c"});
  // Continuation lines line up under the text after "0: ", so "b" gets seven spaces: four of
  // indent plus three for the number label.
  EXPECT_EQ(e.report(), "top\n\nCaused by:\n    0: a\n       b\n    1: c");
}

// Wrapping adds words for people; code further up still tells the failure by
// its kind.
TEST(ErrorKinds, ContextKeepsTheKind) {
  Error sent = Error(ErrorKind::kSendFailed, "error sending request: reset").context("outer");
  EXPECT_EQ(sent.kind, ErrorKind::kSendFailed);
  EXPECT_EQ(sent.one_line(), "outer: error sending request: reset");
  EXPECT_EQ(Error(ErrorKind::kCancelled, "stop").context("a").context("b").kind,
            ErrorKind::kCancelled);
  EXPECT_EQ(Error("plain").context("outer").kind, ErrorKind::kOther);
}

}  // namespace
}  // namespace nv
