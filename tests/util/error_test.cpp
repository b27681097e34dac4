#include "util/error.h"

#include <gtest/gtest.h>

using dovrelinth::util::Error;
using dovrelinth::util::Result;

TEST(Error, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(Error, WrapKeepsChainReachable) {
  Error root = Error::Kind("not_found", "open x: no such file");
  Error mid = Error::Wrap("không đọc được", root);
  Error top = dovrelinth::util::Wrapf(mid, "lỗi {}", 3);
  EXPECT_EQ(top.Message(), "lỗi 3: không đọc được: open x: no such file");
  EXPECT_TRUE(top.Is("not_found"));
  EXPECT_FALSE(top.Is("other"));
  EXPECT_EQ(top.Root().Message(), "open x: no such file");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), mid.Message());
}

TEST(Error, CodeIsFoundAlongTheChain) {
  auto code = std::make_error_code(std::errc::connection_refused);
  Error e = Error::Wrap("dial", Error::FromCode(code));
  EXPECT_TRUE(e.HasCode(code));
  EXPECT_FALSE(e.HasCode(std::make_error_code(std::errc::timed_out)));
}

TEST(Result, HoldsValueOrError) {
  Result<int> a = 5;
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 5);
  EXPECT_FALSE(a.error());
  Result<int> b = Error::New("bad");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "bad");
  EXPECT_EQ(b.value_or(7), 7);
}
