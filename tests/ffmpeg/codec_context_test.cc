#include "reelsift/ffmpeg/codec_context.h"

#include <gtest/gtest.h>

#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tests/ffmpeg/version_compat_testing.h"

namespace reelsift::ffmpeg {
namespace {

// A context with an opened H.264 decoder, so Close has something to close.
AVCodecContext* OpenedDecoder() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  EXPECT_NE(codec, nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  return ctx;
}

TEST(ContextTest, CloseThenFreeEndsAbsent) {
  Context plain = ContextFromC(avcodec_alloc_context3(nullptr));
  ASSERT_NE(plain.CPtr(), nullptr);
  plain.Close();
  EXPECT_NE(plain.CPtr(), nullptr);
  plain.Free();
  EXPECT_EQ(plain.CPtr(), nullptr);
  plain.Free();
  plain.Close();
  EXPECT_EQ(plain.CPtr(), nullptr);
}

TEST(ContextTest, CloseClosesTheCodecButKeepsTheContext) {
  Context ctx = ContextFromC(OpenedDecoder());
  ASSERT_NE(ctx.CPtr(), nullptr);
  ASSERT_TRUE(avcodec_is_open(ctx.CPtr()));
  ctx.Close();
  ASSERT_NE(ctx.CPtr(), nullptr);
  if (compat::testing::kCloseClosesCodec) {
    EXPECT_FALSE(avcodec_is_open(ctx.CPtr()));
  }
  ctx.Close();  // closing a closed codec is harmless
  ctx.Free();
  EXPECT_EQ(ctx.CPtr(), nullptr);
}

TEST(ContextTest, AbsentContextIsInert) {
  Context ctx;
  ctx.Close();
  ctx.Free();
  EXPECT_EQ(ctx.CPtr(), nullptr);
}

TEST(ContextTest, MovesLeaveTheSourceAbsent) {
  Context a = ContextFromC(OpenedDecoder());
  AVCodecContext* raw = a.CPtr();
  Context b(std::move(a));
  EXPECT_EQ(a.CPtr(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.CPtr(), raw);

  // Assigning over a present context releases it; ASan's leak check sees it
  // otherwise. The destructor releases the last one.
  Context c = ContextFromC(OpenedDecoder());
  c = std::move(b);
  EXPECT_EQ(b.CPtr(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.CPtr(), raw);
}

}  // namespace
}  // namespace reelsift::ffmpeg
