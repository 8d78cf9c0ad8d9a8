/*
 * Checks that links and codes read back as the values they were written from, and that faulty
 * input is refused with the expected reason. fields() supplies one complete link for the round
 * trip, while the refusal tables build their links by hand. One link test compares the displayed
 * text, another the typed reason kept inside the error.
 */
#include "remote/link/offer.h"

#include <gtest/gtest.h>

#include <cctype>

#include "util/ascii.h"
#include "util/base64.h"

namespace rovedizi::remote_link {
namespace {

offer::LinkFields fields() {
  offer::LinkFields f;
  f.device_id = "host-1";
  f.host_name = "Studio Mac";
  // The bytes not listed are zero, so the reader must return the full 32 bytes, trailing zeros
  // included.
  f.host_key = Key32{1, 2, 3};
  f.secret = Key32{9, 8, 7};
  f.addresses = {"192.168.1.20:28655", "[fe80::1]:28655"};
  f.expires_at = 1700000300;
  return f;
}

std::string reason(std::string_view link) {
  auto read = offer::read_link(link);
  return read ? "ok" : read.error().display();
}

TEST(PairingLink, ReadsBackWhatTheHostWrites) {
  const std::string link = offer::write_link(fields());
  // Brackets are escaped, while the colons and the comma between the addresses stay plain.
  EXPECT_NE(link.find("a=192.168.1.20:28655,%5Bfe80::1%5D:28655"), std::string::npos) << link;
  // The added white space must be trimmed away.
  auto read = offer::read_link("  " + link + "\n");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->device_id, "host-1");
  EXPECT_EQ(read->host_name, "Studio Mac");
  EXPECT_EQ(read->host_key, fields().host_key);
  EXPECT_EQ(read->secret, fields().secret);
  EXPECT_EQ(read->addresses, fields().addresses);
  EXPECT_EQ(read->expires_at, 1700000300u);
}

TEST(PairingLink, RefusalsNameTheReason) {
  const std::string k = util::base64url_encode(as_view(Key32{1}));
  // Stops before a and e, so that a case can append its own or leave one out.
  const std::string base = "rovedizi://pair?v=1&d=h&n=N&k=" + k + "&s=" + k;
  // The doubled s repeats the same value and is still refused. The last case is one byte over the
  // size limit.
  const std::pair<std::string, std::string> cases[] = {
      {"https://pair?v=1", "invalid pairing offer: not a rovedizi://pair link"},
      {base + "&a=&e=5&s=" + k, "invalid pairing offer: `s` given twice"},
      {base + "&a=", "invalid pairing offer: missing `e`"},
      {"rovedizi://pair?v=2&d=h&n=N&k=" + k + "&s=" + k + "&a=&e=1",
       "invalid pairing offer: unsupported version 2"},
      {"rovedizi://pair?v=x&d=h&n=N&k=" + k + "&s=" + k + "&a=&e=1",
       "invalid pairing offer: bad version"},
      {"rovedizi://pair?v=1&d=h&n=%01%20&k=" + k + "&s=" + k + "&a=&e=1",
       "invalid pairing offer: bad host name"},
      {"rovedizi://pair?v=1&d=h&n=N&k=abc&s=" + k + "&a=&e=1",
       "invalid pairing offer: bad host key"},
      {base + "&a=1.2.3.4&e=1", "invalid pairing offer: bad address"},
      {base + "&a=1.2.3.4:%zz&e=1", "invalid pairing offer: bad percent escape"},
      {base + "&a=a:1,b:1,c:1,d:1,e:1,f:1,g:1,h:1,i:1&e=1",
       "invalid pairing offer: too many addresses"},
      {base + "&a=a:1&e=-1", "invalid pairing offer: bad expiry"},
      {"rovedizi://pair?v=1&d=%FF&n=N&k=" + k + "&s=" + k + "&a=&e=1",
       "invalid pairing offer: not UTF-8"},
      {"rovedizi://pair?v=1&d=&n=N&k=" + k + "&s=" + k + "&a=&e=1",
       "invalid pairing offer: bad device id"},
      {"rovedizi://pair?v=1&d=h&n=N&k=" + k + "&s=abc&a=&e=1", "invalid pairing offer: bad secret"},
      {base + "&a=,,&e=+7&x=ignored", "ok"},
      {std::string(2049, 'a'), "message exceeds 2048 bytes"},
  };
  for (const auto& [link, want] : cases) EXPECT_EQ(reason(link), want) << link;
}

TEST(PairingLink, RefusalKeepsTheReaderCase) {
  using Kind = offer::PairingReadError::Kind;
  const std::string k = util::base64url_encode(as_view(Key32{1}));
  struct Case {
    std::expected<std::uint64_t, LinkError> read;
    offer::PairingReadError reason;
  };
  // Swaps the link's fields for a 0, so that link and code results fit one type and share the
  // table. The 0 is not looked at.
  auto link = [](std::string_view text) {
    auto read = offer::read_link(text);
    return read ? std::expected<std::uint64_t, LinkError>(0) : std::unexpected(read.error());
  };
  const Case cases[] = {
      {link("rovedizi://pair?v=1&d=h&n=N&k=" + k + "&s=" + k + "&a="), {Kind::KeyMissing, "e", 0}},
      {link("rovedizi://pair?v=3&d=h&n=N&k=" + k + "&s=" + k + "&a=&e=1"),
       {Kind::UnsupportedVersion, {}, 3}},
      {offer::read_code("0000-0000-000"), {Kind::CodeLength, {}, 0}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.read) << to_string(c.reason);
    EXPECT_EQ(c.read.error().kind, LinkError::Kind::Offer);
    ASSERT_TRUE(c.read.error().cause) << to_string(c.reason);
    // get_if yields null when the cause holds another type.
    const auto* kept = c.read.error().cause->get_if<offer::PairingReadError>();
    ASSERT_NE(kept, nullptr) << to_string(c.reason);
    EXPECT_EQ(*kept, c.reason);
  }
}

TEST(PairingCode, TypedFormsReadTheSameValue) {
  // write_code carries 60 bits, so the value must stay below 2^60 to come back whole.
  const std::uint64_t value = 0x0123456789abcdeull & ((1ull << 60) - 1);
  const std::string code = offer::write_code(value);
  const std::string lower = util::ascii_lower(code);
  EXPECT_EQ(offer::read_code(code).value(), value);
  EXPECT_EQ(offer::read_code(lower).value(), value);
  EXPECT_EQ(offer::read_code("oooo oooo oooo").value(), 0u);
  EXPECT_EQ(offer::read_code("IIII-LLLL-1111").value(), offer::read_code("111111111111").value());
  // Each has more than 12 symbols as well as a foreign character, and the character must win over
  // the length.
  for (const char* foreign : {"0000-0000-0000U", "0000-0000-00000U", "0000-0000-0000-0000-0000!"}) {
    EXPECT_EQ(offer::read_code(foreign).error().display(),
              "invalid pairing offer: the code has a character that isn't in it")
        << foreign;
  }
  // Eleven symbols here and thirteen below, one either side of the right count.
  EXPECT_EQ(offer::read_code("0000-0000-000").error().display(),
            "invalid pairing offer: the code has 12 characters");
  EXPECT_EQ(offer::read_code("0000-0000-00000").error().display(),
            "invalid pairing offer: the code has 12 characters");
}

}  // namespace
}  // namespace rovedizi::remote_link
