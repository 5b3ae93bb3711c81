/*
 * Checks the Feishu frame codec from both sides: bytes that encoding must produce, and frames or
 * error texts that decoding must return. Small helpers build wire bytes from hex strings and
 * length-delimited fields, and the show overloads turn frames, numbers and results into text, so
 * that one string comparison covers both success and failure. Most tests walk a table of cases and
 * name the failing case in the message. Two tests bring in outside evidence: a JSON fixture of
 * frames built by other encoders, and the protoc program reading the frames encoded here. The
 * tests share only constants, so they can run in any order.
 */
#include "feishu/feishu_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.h"

namespace {

using feishu::Frame;
using Headers = std::vector<std::pair<std::string, std::string>>;

// "08 07 10 09" or "08071009" to bytes.
std::string unhex(std::string_view hex) {
  // Digits are paired across spaces, with high at -1 while no first digit is waiting. For "ac",
  // high becomes 10 and then 10 * 16 + 12 gives the byte 0xac. The input must be hex digits and
  // spaces, since nothing else is checked, and an odd last digit is dropped without notice.
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Setting bit 0x20 turns an upper-case letter into lower case, so "A" and "a" both give 10.
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a plain char may be negative from 0x80 up, and b >> 4
  // would then index before the start of digits.
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A length-delimited field: tag byte, one-byte length, bytes.
std::string field(uint8_t tag, std::string_view bytes) {
  // The size is written as a single byte, which is a correct varint only up to 127. Longer
  // contents need two length bytes, so build those by hand.
  return std::string(1, static_cast<char>(tag)) + static_cast<char>(bytes.size()) + std::string(bytes);
}

// 0x2A is field 5 with wire type 2 (5 * 8 + 2). The inner message comes from encode_header, whose
// own bytes are pinned separately in HeadersWithLongTexts.
std::string header_field(std::string_view key, std::string_view value) {
  return field(0x2A, feishu::encode_header(key, value));
}

// Readable failure output for frames and results.
std::string show(const Frame& f) {
  std::ostringstream out;
  out << "{seq_id " << f.seq_id << ", log_id " << f.log_id << ", service " << f.service << ", method " << f.method
      << ", headers [";
  for (const auto& [k, v] : f.headers) out << " (" << k << ", " << v << ")";
  // Only the first 64 payload bytes are printed, with the full size after them. Two long payloads
  // of equal size that differ later therefore give the same text, so a test with such payloads
  // must also compare the frames themselves.
  out << " ], payload " << (f.payload.size() > 64 ? hex(f.payload.substr(0, 64)) + " ..." : hex(f.payload)) << " ("
      << f.payload.size() << " bytes)}";
  return out.str();
}
std::string show(uint64_t v) { return std::to_string(v); }
template <class T>
std::string show(const Result<T>& r) {
  // The overloads for Frame and uint64_t must stand above this template: they live in neither
  // type's own namespace, so a later declaration would not be found when the template is
  // instantiated.
  return r ? show(*r) : "error: " + r.error();
}

// Nine ff bytes carry 63 one bits, seven each, and the final 01 supplies bit 63.
const std::string kMaxVarint = "ff ff ff ff ff ff ff ff ff 01";  // 2^64 - 1

// Besides the value, this pins how the position moves. A tenth byte adds only its lowest bit, as
// bit 63, so 01 sets it and 7e (binary 1111110) does not. A tenth byte with the continuation bit
// is refused, and the position then stands at 10.
TEST(FeishuFrameVarint, ReadsAndRefuses) {
  struct Case {
    const char* what;
    std::string hex;
    std::size_t start;
    Result<uint64_t> value;
    std::size_t end;  // position afterwards
  };
  // Each byte gives its low seven bits, least significant group first: "ac 02" is 44 + 2 * 128 =
  // 300, and "96 01" is 22 + 128 = 150.
  const Case cases[] = {
      {"zero", "00", 0, 0, 1},
      {"two bytes", "ac 02", 0, 300, 2},
      {"from the middle, stops at its last byte", "ff 96 01 05", 1, 150, 3},
      {"ten bytes ending 01 set bit 63", "80 80 80 80 80 80 80 80 80 01", 0, uint64_t{1} << 63, 10},
      {"all bits", kMaxVarint, 0, std::numeric_limits<uint64_t>::max(), 10},
      {"a last byte of 7e adds nothing", "80 80 80 80 80 80 80 80 80 7e", 0, 0, 10},
      {"7e after nine full groups", "ff ff ff ff ff ff ff ff ff 7e", 0, std::numeric_limits<uint64_t>::max() >> 1, 10},
      {"a last byte of 80", "80 80 80 80 80 80 80 80 80 80 01", 0, fail("varint: too many bytes"), 10},
      {"a last byte of ff", "ff ff ff ff ff ff ff ff ff ff", 0, fail("varint: too many bytes"), 10},
      {"cut after a continuation byte", "ac", 0, fail("varint: unexpected end of data"), 1},
      {"nothing", "", 0, fail("varint: unexpected end of data"), 0},
      {"at the end", "01", 1, fail("varint: unexpected end of data"), 1},
      {"past the end", "01", 5, fail("varint: unexpected end of data"), 5},
  };
  for (const auto& c : cases) {
    const std::string data = unhex(c.hex);
    // decode_varint moves this position itself, so each case needs a fresh copy of its start.
    std::size_t position = c.start;
    EXPECT_EQ(show(feishu::decode_varint(data, position)), show(c.value)) << c.what;
    // Checked after failures too: a start past the end stays where it was, while a cut-off varint
    // leaves the position behind the bytes it read.
    EXPECT_EQ(position, c.end) << c.what;
  }
}

// A negative service is expected as its 32-bit pattern, so -1 takes five bytes (ff ff ff ff 0f)
// and not the ten of a sign-extended 64-bit value. Service 300 needs two varint bytes where 1
// needs one, hence 23 bytes against 22.
TEST(FeishuFrameEncode, PingFrames) {
  const struct {
    int32_t service;
    std::string bytes;
  } cases[] = {
      {1, "08 00 10 00 18 01 20 00 2a 0c 0a 04 74 79 70 65 12 04 70 69 6e 67"},
      {300, "08 00 10 00 18 ac 02 20 00 2a 0c 0a 04 74 79 70 65 12 04 70 69 6e 67"},
      {-1, "08 00 10 00 18 ff ff ff ff 0f 20 00 2a 0c 0a 04 74 79 70 65 12 04 70 69 6e 67"},
      {2147483647, "08 00 10 00 18 ff ff ff ff 07 20 00 2a 0c 0a 04 74 79 70 65 12 04 70 69 6e 67"},
      {std::numeric_limits<int32_t>::min(), "08 00 10 00 18 80 80 80 80 08 20 00 2a 0c 0a 04 74 79 70 65 12 04 70 69 6e 67"},
  };
  for (const auto& c : cases) {
    const std::string ping = feishu::encode_ping_frame(c.service);
    EXPECT_EQ(hex(ping), c.bytes) << c.service;
    auto decoded = feishu::decode_frame(ping);
    // Stops the test here on an error, because the next line dereferences the result.
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(show(*decoded), show(Frame{0, 0, c.service, 0, {{"type", "ping"}}, ""})) << c.service;
  }
  EXPECT_EQ(feishu::encode_ping_frame(1).size(), 22u);
  EXPECT_EQ(feishu::encode_ping_frame(300).size(), 23u);
}

TEST(FeishuFrameEncode, HeadersWithLongTexts) {
  EXPECT_EQ(hex(feishu::encode_header("type", "ping")), "0a 04 74 79 70 65 12 04 70 69 6e 67");
  EXPECT_EQ(hex(feishu::encode_header("", "")), "0a 00 12 00");
  // Lengths of 128 and more take two varint bytes.
  const std::string value(200, 'v');
  const std::string header = feishu::encode_header("k", value);
  // The first six bytes are the key field (0a 01 6b), the value's tag 12 and its length: c8 01 is
  // 72 + 128 = 200.
  EXPECT_EQ(hex(header.substr(0, 6)), "0a 01 6b 12 c8 01");
  EXPECT_EQ(header.substr(6), value);
}

constexpr std::string_view kAck200 = R"({"code":200,"data":null,"headers":{}})";

TEST(FeishuFrameEncode, ResponseToADataFrame) {
  const Frame event{7, 9, 3, 1, {{"type", "event"}, {"message_id", "m1"}}, R"({"schema":"2.0"})"};
  // The header lengths count both inner fields: 0d is 2 + 4 + 2 + 5 for type/event, and 10 is 2 +
  // 10 + 2 + 2 for message_id/m1. The event's own payload must not appear; 42 25 opens the 37-byte
  // status text instead.
  const std::string expected = unhex("08 07 10 09 18 03 20 01") +                        //
                               unhex("2a 0d 0a 04") + "type" + unhex("12 05") + "event" +  //
                               unhex("2a 10 0a 0a") + "message_id" + unhex("12 02") + "m1" +
                               unhex("42 25") + std::string(kAck200);
  EXPECT_EQ(hex(feishu::encode_response_frame(event, 200)), hex(expected));
  // Ties the text to the hand-written length byte 25 above, so a change to kAck200 must change
  // both.
  EXPECT_EQ(kAck200.size(), 37u);
}

TEST(FeishuFrameEncode, ResponseEchoesNumbersAndHeadersOnly) {
  const struct {
    const char* what;
    Frame frame;
    int32_t code;
    std::string head;  // the bytes before the payload field
    std::string payload;
  } cases[] = {
      {"control frame still answered with method 1", Frame{1, 2, 3, 0, {}, "ignored"}, 200, "08 01 10 02 18 03 20 01",
       std::string(kAck200)},
      {"largest numbers, negative service in five bytes",
       Frame{std::numeric_limits<uint64_t>::max(), uint64_t{1} << 63, -1, 1, {}, ""}, 200,
       "08 " + kMaxVarint + " 10 80 80 80 80 80 80 80 80 80 01 18 ff ff ff ff 0f 20 01", std::string(kAck200)},
      {"a repeated header key stays twice, in order", Frame{0, 0, 0, 1, {{"a", "1"}, {"a", "2"}}, ""}, 200,
       "08 00 10 00 18 00 20 01 2a 06 0a 01 61 12 01 31 2a 06 0a 01 61 12 01 32", std::string(kAck200)},
      {"another code", Frame{}, -500, "08 00 10 00 18 00 20 01", R"({"code":-500,"data":null,"headers":{}})"},
  };
  for (const auto& c : cases) {
    const std::string expected =
        unhex(c.head) + "\x42" + static_cast<char>(c.payload.size()) + c.payload;
    const std::string response = feishu::encode_response_frame(c.frame, c.code);
    EXPECT_EQ(hex(response), hex(expected)) << c.what;
    // It reads back as the frame with method 1 and the status payload.
    Frame back = c.frame;
    back.method = 1;
    back.payload = c.payload;
    // A result that holds a frame prints exactly like the frame, and an error prints with its
    // "error: " prefix, so a failed decode cannot match.
    EXPECT_EQ(show(feishu::decode_frame(response)), show(back)) << c.what;
  }
}

// Frame level and header level differ on purpose in this table. A frame skips unknown fields of
// wire types 1 and 5, while a header reports them as field/type, such as 3/5. An unknown text that
// is too long is an error in a frame but merely ends a header, keeping what was read before it.
TEST(FeishuFrameDecode, EdgeCasesAndEveryError) {
  const std::string ping = feishu::encode_ping_frame(1);
  const std::string ascending = unhex("08 07 10 09 18 03 20 01") + header_field("type", "event") +
                                header_field("message_id", "m1") + field(0x42, "{}");
  // Reverses the field order but keeps the two headers in their relative order, since headers form
  // a list whose order is part of the result.
  const std::string descending = field(0x42, "{}") + header_field("type", "event") +
                                 header_field("message_id", "m1") + unhex("20 01 18 03 10 09 08 07");
  const Frame event{7, 9, 3, 1, {{"type", "event"}, {"message_id", "m1"}}, "{}"};
  struct Case {
    const char* what;
    // A tag is the field number times 8 plus the wire type: 62 is 98 = 12 * 8 + 2, field 12 as a
    // text. The tag 83 80 80 80 40 is 2^34 + 3, so wire type 3 and field 2^31.
    std::string bytes;
    Result<Frame> frame;
  };
  // Lengths of 2^64 - 1 guard the bounds checks against wraparound. In the payload case the data
  // has 14 bytes and the contents start at 11; 11 + 2^64 - 1 wraps to 10, which would look in
  // range. Literals such as "k\xFF" "a" are split because a hex escape would otherwise swallow the
  // following a, and the payload with a leading zero byte needs its explicit length 3.
  const Case cases[] = {
      {"empty message", "", Frame{}},
      {"fields in ascending order", ascending, event},
      {"fields in descending order", descending, event},
      {"a second field 1 wins", unhex("08 01 08 02"), Frame{.seq_id = 2}},
      {"a second payload wins", field(0x42, "one") + field(0x42, "two"), Frame{.payload = "two"}},
      {"three headers in wire order",
       header_field("c", "3") + header_field("a", "1") + header_field("c", "0"),
       Frame{.headers = {{"c", "3"}, {"a", "1"}, {"c", "0"}}}},
      {"service keeps the low 32 bits of a ten-byte varint", unhex("18 fe ff ff ff ff ff ff ff ff 01"),
       Frame{.service = -2}},
      {"method likewise", unhex("20 ff ff ff ff 0f"), Frame{.method = -1}},
      {"fields 6, 7 and 9 as texts are skipped",
       field(0x32, "gzip") + field(0x3A, "") + field(0x4A, "log") + unhex("08 05"), Frame{.seq_id = 5}},
      {"other fields with wire types 0, 1 and 5 are skipped",
       unhex("50 ff 01  59 01 02 03 04 05 06 07 08  65 01 02 03 04  08 05"), Frame{.seq_id = 5}},
      {"field 1 with wire type 2 is not seq_id", field(0x0A, unhex("08 05")), Frame{}},
      {"field 5 as a varint and field 8 as fixed32 are skipped", unhex("28 01 45 00 00 00 00"), Frame{}},
      {"field 0 is an unknown field", unhex("00 07 08 01"), Frame{.seq_id = 1}},
      // 2^32 + 1 cut to 32 bits is field 1.
      {"a field number above 32 bits is cut", unhex("88 80 80 80 80 01 05"), Frame{.seq_id = 5}},
      {"header of length 0", unhex("2a 00"), Frame{.headers = {{"", ""}}}},
      {"a header's second key wins", field(0x2A, field(0x0A, "one") + field(0x0A, "two") + field(0x12, "v")),
       Frame{.headers = {{"two", "v"}}}},
      {"a header skips varints, also on fields 1 and 2", field(0x2A, unhex("08 01 10 02 18 ac 02") + field(0x0A, "k")),
       Frame{.headers = {{"k", ""}}}},
      {"a header skips an unknown text", field(0x2A, field(0x1A, "xyz") + field(0x0A, "k") + field(0x12, "v")),
       Frame{.headers = {{"k", "v"}}}},
      {"an unknown text reaching the header's end ends it", field(0x2A, field(0x0A, "k") + unhex("1a 02 ff ff")) + unhex("08 01"),
       Frame{.seq_id = 1, .headers = {{"k", ""}}}},
      {"an unknown text of 2^64 - 1 bytes ends the header", field(0x2A, field(0x0A, "k") + "\x1a" + unhex(kMaxVarint)),
       Frame{.headers = {{"k", ""}}}},
      {"bad UTF-8 in a header: one U+FFFD per bad sequence",
       field(0x2A, field(0x0A, "k\xFF" "a\xE4\xBD" "b\xED\xA0\x80") + field(0x12, "\xC0\xAF")),
       Frame{.headers = {{"k\uFFFDa\uFFFDb\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD"}}}},
      {"payload of arbitrary bytes", field(0x42, std::string("\0\xFF\x80", 3)), Frame{.payload = std::string("\0\xFF\x80", 3)}},

      {"tag cut off", unhex("08 07 88"), fail("varint: unexpected end of data")},
      {"value missing", unhex("08"), fail("varint: unexpected end of data")},
      {"tag of eleven bytes", unhex("80 80 80 80 80 80 80 80 80 80 00"), fail("varint: too many bytes")},
      {"value of eleven bytes", unhex("08 80 80 80 80 80 80 80 80 80 80 00"), fail("varint: too many bytes")},
      {"header longer than the data", unhex("2a 05 0a 01 61"), fail("header: data too short")},
      {"header of 2^64 - 1 bytes", "\x2a" + unhex(kMaxVarint), fail("header: data too short")},
      {"header length cut off", unhex("2a 80"), fail("varint: unexpected end of data")},
      {"payload longer than the data", unhex("42 03 61 62"), fail("payload: data too short")},
      {"payload of 2^64 - 1 bytes", "\x42" + unhex(kMaxVarint) + "abc", fail("payload: data too short")},
      {"fixed64 cut short", unhex("59 01 02 03 04 05 06 07"), fail("fixed64: data too short")},
      {"fixed32 cut short", unhex("65 01 02 03"), fail("fixed32: data too short")},
      {"field 1 as a text running past the end", unhex("0a 05 61"), fail("unknown field 1: data too short")},
      {"unknown text of 2^64 - 1 bytes", "\x62" + unhex(kMaxVarint), fail("unknown field 12: data too short")},
      {"field 7 with wire type 3", unhex("08 01 3b"), fail("unknown wire type 3 for field 7")},
      {"wire type 4", unhex("3c"), fail("unknown wire type 4 for field 7")},
      {"wire type 6", unhex("1e"), fail("unknown wire type 6 for field 3")},
      {"wire type 7", unhex("47"), fail("unknown wire type 7 for field 8")},
      // The field number 2^31 reads as a negative number.
      {"field number read as signed", unhex("83 80 80 80 40"), fail("unknown wire type 3 for field -2147483648")},
      {"header key longer than the header", field(0x2A, unhex("0a 09 61")), fail("header key: data too short")},
      {"header value of 2^64 - 1 bytes", field(0x2A, "\x12" + unhex(kMaxVarint)), fail("header value: data too short")},
      {"header field 3 with wire type 5", field(0x2A, unhex("1d 01 02 03 04")), fail("header: unknown wire type 3/5")},
      {"header field 1 with wire type 1", field(0x2A, unhex("09 01 02 03 04 05 06 07 08")),
       fail("header: unknown wire type 1/1")},
      {"header field 2 with wire type 3", field(0x2A, unhex("13")), fail("header: unknown wire type 2/3")},
      {"header tag cut off", field(0x2A, unhex("8a")), fail("varint: unexpected end of data")},
      {"an error after good fields answers only the error", ping + unhex("42 7f"), fail("payload: data too short")},
  };
  for (const auto& c : cases) EXPECT_EQ(show(feishu::decode_frame(c.bytes)), show(c.frame)) << c.what;
}

// Every frame that protoc and protobufjs built decodes to the Frame its case
// states (tests/peers/feishu_frames.mjs makes the file).
TEST(FeishuFrameDecode, FramesOfOutsideEncoders) {
  std::ifstream in(std::string(SORVANE_SOURCE_DIR) + "/tests/fixtures/feishu/frames.json");
  ASSERT_TRUE(in) << "missing frame fixtures";
  const auto cases = nlohmann::json::parse(in);
  // An empty array would let the loop below pass without checking anything.
  ASSERT_TRUE(cases.is_array() && !cases.empty());
  for (const auto& c : cases) {
    const std::string name = c["name"];
    auto decoded = feishu::decode_frame(unhex(c["hex"].get<std::string>()));
    if (c.contains("error")) {
      EXPECT_EQ(show(decoded), "error: " + c["error"].get<std::string>()) << name;
      // An error case is finished here, before anything reads its "frame" entry.
      continue;
    }
    const auto& f = c["frame"];
    // Both ids must be decimal strings in the fixture, as get<std::string>() throws on a JSON
    // number. Headers are read as an array of pairs, which keeps order and repeated keys.
    // payload_hex is tested for first because a const JSON object must not be indexed with an
    // absent key.
    Frame expected{std::stoull(f["seq_id"].get<std::string>()), std::stoull(f["log_id"].get<std::string>()),
                   f["service"], f["method"], f["headers"].get<Headers>(),
                   f.contains("payload_hex") ? unhex(f["payload_hex"].get<std::string>()) : f["payload"].get<std::string>()};
    ASSERT_TRUE(decoded) << name << ": " << decoded.error();
    EXPECT_EQ(show(*decoded), show(expected)) << name;
    // Compares the whole payload, of which the text above shows only the first 64 bytes.
    EXPECT_EQ(*decoded, expected) << name;
  }
}

// protoc's reading of bytes without a schema.
std::string protoc_decode_raw(const std::string& bytes) {
  // Bytes go in on standard input with a 30 second deadline. Failures come back as text, so the
  // caller's comparison fails and prints the reason.
  auto ran = core::process::run({{"protoc", "--decode_raw"}, core::process::current_environment(), std::nullopt},
                                {.deadline = std::chrono::seconds(30), .input = bytes});
  if (!ran) return "cannot run protoc: " + ran.error();
  if (!ran->status.success()) return "protoc failed: " + ran->err.bytes;
  return ran->out.bytes;
}

TEST(FeishuFrameEncode, ProtocReadsOurFrames) {
  // Without a schema protoc prints varints as unsigned, so service -1 reads 4294967295. A
  // sign-extended ten-byte encoding would show 18446744073709551615 instead.
  EXPECT_EQ(protoc_decode_raw(feishu::encode_ping_frame(-1)),
            "1: 0\n2: 0\n3: 4294967295\n4: 0\n5 {\n  1: \"type\"\n  2: \"ping\"\n}\n");
  const Frame event{7, 9, 3, 1, {{"type", "data"}, {"message_id", "m1"}}, "not echoed"};
  EXPECT_EQ(protoc_decode_raw(feishu::encode_response_frame(event, 200)),
            "1: 7\n2: 9\n3: 3\n4: 1\n"
            "5 {\n  1: \"type\"\n  2: \"data\"\n}\n"
            "5 {\n  1: \"message_id\"\n  2: \"m1\"\n}\n"
            "8: \"{\\\"code\\\":200,\\\"data\\\":null,\\\"headers\\\":{}}\"\n");
}

}  // namespace
