/*
 * These tests cover Error and Result. An empty Error means success. Wrap and Wrapf add a message
 * layer while keeping the whole chain reachable through Cause and Root. Is and HasCode search
 * every link for a kind or a std::error_code. Result<T> holds either a value or an Error and
 * converts to false when it holds the Error.
 */
#include "util/error.h"

#include <gtest/gtest.h>

using dovrelinth::util::Error;
using dovrelinth::util::Result;

TEST(Error, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  // When formatted, an empty Error prints "<nil>".
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(Error, WrapKeepsChainReachable) {
  Error root = Error::Kind("not_found", "open x: no such file");
  Error mid = Error::Wrap("không đọc được", root);
  Error top = dovrelinth::util::Wrapf(mid, "lỗi {}", 3);
  // Messages join from outermost to innermost with ": ". Here "lỗi 3" wraps mid's text, which in
  // turn wraps root's.
  EXPECT_EQ(top.Message(), "lỗi 3: không đọc được: open x: no such file");
  EXPECT_TRUE(top.Is("not_found"));
  EXPECT_FALSE(top.Is("other"));
  // Root is the innermost error, whose message carries no prefixes.
  EXPECT_EQ(top.Root().Message(), "open x: no such file");
  ASSERT_NE(top.Cause(), nullptr);
  // Cause is the very next link, so its message is mid's full text, not root's.
  EXPECT_EQ(top.Cause()->Message(), mid.Message());
}

TEST(Error, CodeIsFoundAlongTheChain) {
  auto code = std::make_error_code(std::errc::connection_refused);
  Error e = Error::Wrap("dial", Error::FromCode(code));
  // The code set by FromCode is still found from under the "dial" wrapper, and a different errc
  // does not match.
  EXPECT_TRUE(e.HasCode(code));
  EXPECT_FALSE(e.HasCode(std::make_error_code(std::errc::timed_out)));
}

// A wait cut short by a stop or by its time limit: kinds callers test for,
// and texts that reach logs and the page unchanged.
TEST(Error, CutShortWaitsKeepTheirKindsAndTexts) {
  struct Case {
    Error err;
    const char* kind;
    const char* other;
    const char* text;
  } cases[] = {
      {dovrelinth::util::CanceledError(), "context_canceled", "context_deadline_exceeded",
       "context canceled"},
      {dovrelinth::util::DeadlineExceededError(), "context_deadline_exceeded", "context_canceled",
       "context deadline exceeded"},
  };
  // The kind strings are fixed, so callers can test for them by name.
  EXPECT_STREQ(dovrelinth::util::kCanceled, "context_canceled");
  EXPECT_STREQ(dovrelinth::util::kDeadlineExceeded, "context_deadline_exceeded");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_TRUE(c.err.Is(c.kind));
    EXPECT_FALSE(c.err.Is(c.other));
    // Still found under a caller's wrapping.
    EXPECT_TRUE(Error::Wrap("tải", c.err).Is(c.kind));
  }
}

TEST(Result, HoldsValueOrError) {
  Result<int> a = 5;
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 5);
  EXPECT_FALSE(a.error());
  Result<int> b = Error::New("bad");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "bad");
  // value_or returns the fallback only because b holds an error.
  EXPECT_EQ(b.value_or(7), 7);
}
