#include "util/base64.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

struct Vector {
  std::string bytes;
  const char* standard;
  const char* url_unpadded;
};

// RFC 4648 section 10, plus bytes whose encodings differ between the alphabets.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string("\x00\x00", 2), "AAA=", "AAA"},
};

TEST(Base64, EncodesAndDecodesTheVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base64_encode(v.bytes), v.standard);
    EXPECT_EQ(base64_decode(v.standard), v.bytes) << v.standard;
    EXPECT_EQ(base64url_encode(v.bytes), v.url_unpadded);
    EXPECT_EQ(base64url_decode(v.url_unpadded), v.bytes) << v.url_unpadded;

    const std::string standard_unpadded =
        base64_encode(v.bytes, Base64Alphabet::standard, Base64Padding::unpadded);
    EXPECT_EQ(base64_decode(standard_unpadded, Base64Alphabet::standard, Base64Padding::unpadded),
              v.bytes);
    const std::string url_padded =
        base64_encode(v.bytes, Base64Alphabet::url_safe, Base64Padding::padded);
    EXPECT_EQ(base64_decode(url_padded, Base64Alphabet::url_safe, Base64Padding::padded), v.bytes);
    EXPECT_EQ(base64url_decode(url_padded), v.bytes) << url_padded;

    // Appended after a text of its own, the encoding leaves that text as it was.
    std::string wrapped = R"({"data":")";
    base64_append(wrapped, v.bytes);
    EXPECT_EQ(wrapped, std::string(R"({"data":")") + v.standard);
    std::string url_wrapped = "t=";
    base64_append(url_wrapped, v.bytes, Base64Alphabet::url_safe, Base64Padding::unpadded);
    EXPECT_EQ(url_wrapped, std::string("t=") + v.url_unpadded);
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) {
    bytes.push_back(static_cast<char>(i * 37 + 11));
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
  }
}

// The encoding as the RFC reads it, six bits at a time, to hold the encoder's output against.
std::string plain_encoding(std::string_view bytes, std::string_view digits, bool padded) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char byte : bytes) {
    bits = bits << 8 | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(digits[bits >> count & 0x3f]);
    }
  }
  if (count > 0) out.push_back(digits[bits << (6 - count) & 0x3f]);
  while (padded && out.size() % 4 != 0) out.push_back('=');
  return out;
}

// Every byte value in every digit position, in texts long and short and starting at every
// offset from the first byte, encodes as the plain reading of its bits in both alphabets.
TEST(Base64, EncodesEveryByteAtEveryPositionAsItsBits) {
  const std::string_view standard =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string_view url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string source;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 256; ++i) source.push_back(static_cast<char>(i * (2 * round + 1) + round));
  }
  for (std::size_t length :
       {0u, 1u, 15u, 16u, 17u, 18u, 19u, 20u, 24u, 47u, 48u, 49u, 100u, 767u, 768u}) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      const std::string_view bytes = std::string_view(source).substr(offset, length);
      SCOPED_TRACE(::testing::Message() << "length " << length << " offset " << offset);
      EXPECT_EQ(base64_encode(bytes), plain_encoding(bytes, standard, true));
      EXPECT_EQ(base64_encode(bytes, Base64Alphabet::url_safe, Base64Padding::unpadded),
                plain_encoding(bytes, url, false));
      std::string wrapped = "[";
      base64_append(wrapped, bytes, Base64Alphabet::url_safe, Base64Padding::padded);
      EXPECT_EQ(wrapped, "[" + plain_encoding(bytes, url, true));
    }
  }
}

TEST(Base64, DecodingRejectsBadInput) {
  const char* bad_standard[] = {
      "Zg",            // padding missing
      "Zg=",           // padding short
      "Zg===",         // padding long
      "====",          // nothing but padding
      "Z===",          // one character cannot hold a byte
      "Zm9v\n",        // whitespace
      "Zm 9v",         // whitespace inside
      "Zm=v",          // padding in the middle
      "-_-_",          // URL-safe characters
      "Zh==",          // stray bits in the last character
      "Zm9=",          // stray bits in the last character
      "Zm9vYg==Zg==",  // padding before the end
  };
  for (const char* text : bad_standard) EXPECT_EQ(base64_decode(text), std::nullopt) << text;

  EXPECT_EQ(base64_decode("Zg==", Base64Alphabet::standard, Base64Padding::unpadded), std::nullopt);
  EXPECT_EQ(base64_decode("Z", Base64Alphabet::standard, Base64Padding::unpadded), std::nullopt);
  for (const char* text : {"+/+/", "Zg=", "Zg=x", "Zh", "Zm9vY"}) {
    EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace rovedizi::util
