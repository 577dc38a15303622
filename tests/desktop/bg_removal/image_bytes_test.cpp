// The image check of downloads, the test image and the snippet of remote
// error bodies.
#include <gtest/gtest.h>

#include "desktop/src/bg_removal/image_bytes.h"
#include "desktop/src/bg_removal/response_text.h"

namespace qd = quorvane::desktop;

TEST(ImageDecoder, AcceptsWholeImagesOnly) {
  qd::ImageDecoder decoder;
  std::string png = decoder.make_test_png();
  ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_TRUE(decoder.decodes_as_image(png));
  EXPECT_FALSE(decoder.decodes_as_image(""));
  EXPECT_FALSE(decoder.decodes_as_image("<html><body>Not here</body></html>"));
  EXPECT_FALSE(decoder.decodes_as_image(png.substr(0, png.size() / 2)));  // header fine, pixels cut
}

TEST(ImageDecoder, TestImageIsTenByTenOpaqueWhiteRgba) {
  qd::ImageDecoder decoder;
  std::string png = decoder.make_test_png();
  // IHDR: width, height, bit depth 8, colour type 6 (RGBA).
  EXPECT_EQ(png.substr(16, 10), std::string("\0\0\0\x0a\0\0\0\x0a\x08\x06", 10));
}

TEST(ErrorBodies, BecomeAShortSnippetInTheirCharset) {
  EXPECT_EQ(qd::body_snippet("  missing \r\n\t here "), "missing here");
  std::string page = "<html>" + std::string(1000, 'x') + "</html>";
  std::string s = qd::body_snippet(page);
  EXPECT_EQ(s, page.substr(0, qd::kSnippetChars) + "…");
  EXPECT_EQ(qd::body_snippet(std::string(400, '\xe5')).size(), qd::kSnippetChars * 3 + 3);  // U+FFFD each, cut whole
  EXPECT_EQ(qd::decode_body_text("caf\xe9", "text/plain; charset=ISO-8859-1"), "café");
  EXPECT_EQ(qd::decode_body_text("\xc4\xe3\xba\xc3", "text/html; charset=\"GBK\""), "你好");
  EXPECT_EQ(qd::decode_body_text("caf\xe9", "text/plain; charset=no-such-set"), "caf\xef\xbf\xbd");
  EXPECT_EQ(qd::decode_body_text("ok", ""), "ok");
}
