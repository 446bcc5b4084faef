#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace moxel {
namespace {

std::string AllBytes() {
  std::string out;
  for (int i = 0; i < 256; ++i) out.push_back(static_cast<char>(i));
  return out;
}

TEST(Base64Test, EncodesTheRfcVectorsInBothAlphabets) {
  const struct {
    std::string in, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(EncodeBase64(c.in), c.standard);
    EXPECT_EQ(EncodeBase64Url(c.in), c.url);
    auto back = DecodeBase64(c.standard);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, c.in);
  }
  const std::string long_text = EncodeBase64(std::string(3000, 'a'));
  EXPECT_EQ(long_text.size(), 4000u);
  EXPECT_EQ(long_text.find('\n'), std::string::npos);
  EXPECT_EQ(EncodeBase64Url(std::string(32, '\xff')).size(), 43u);
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  const std::string bytes = AllBytes();
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::string part = bytes.substr(bytes.size() - n);
    auto got = DecodeBase64(EncodeBase64(part));
    ASSERT_TRUE(got.has_value()) << n << ": " << got.error().Text();
    ASSERT_EQ(*got, part) << n;
  }
}

TEST(Base64Test, DecodeSkipsLineBreaksOnly) {
  const std::string bytes = AllBytes();
  std::string wrapped = EncodeBase64(bytes);
  wrapped.insert(76, "\r\n");
  wrapped.insert(20, "\n");
  wrapped += "\n";
  EXPECT_EQ(DecodeBase64(wrapped).value_or(""), bytes);
}

TEST(Base64Test, DecodeRefusesWhatIsNotStrictStandardText) {
  for (const std::string bad : {
           "abc",       // length not a multiple of 4
           "YQ=",       // padding cut short
           "YQ",        // no padding
           "ab=c",      // padding inside a group
           "a=bc",      // padding too early
           "YQ==YQ==",  // padding before the end
           "ab c",      // white space other than line breaks
           " YQ==",     //
           "\tYQ==",    //
           "YW-_",      // the URL alphabet
           "Zh==",      // bits left over after one byte
           "Zm9=",      // bits left over after two bytes
           "====",      // only padding
           "Y===",      // three padding signs
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase64(bad).has_value());
  }
  EXPECT_EQ(DecodeBase64("").value_or("x"), "");
  EXPECT_EQ(DecodeBase64(std::string("YQ==\0", 5)).has_value(), false);
}

}  // namespace
}  // namespace moxel
