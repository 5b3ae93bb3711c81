/*
 * Reads and writes frames in the protobuf wire format. Varints are the base: tags, lengths and
 * numbers all pass through put_varint and decode_varint. The decoders carry a position through the
 * data, and each step moves it past what it has read; decode_frame hands the bytes of each header
 * to decode_header. The response and the general encoder share put_frame_head, while the ping is
 * spelled out byte by byte.
 */
#include "feishu/feishu_frame.h"

#include <optional>

#include "core/text.h"

namespace feishu {

namespace {

// The wire types of protobuf; its group types 3 and 4 are not listed and end in the unknown wire
// type error.
constexpr uint32_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5;

// Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes AC 02.
void put_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The tag is passed as a finished byte, field * 8 + wire type, which fits one byte for fields 1 to
// 15: 0x2A is field 5 and 0x42 field 8, both length-delimited.
void put_bytes(std::string& out, char tag, std::string_view bytes) {
  out.push_back(tag);
  put_varint(out, bytes.size());
  out.append(bytes);
}

// Written the way the server does: the 32-bit pattern as unsigned, so a
// negative id takes five bytes rather than ten.
uint64_t as_wire(int32_t value) { return static_cast<uint32_t>(value); }

// Takes a negative id in either length: -1 sent as 32 set bits or as 64 set bits comes back as -1.
int32_t low_32_bits(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

struct Tag {
  int32_t field;
  uint32_t wire_type;
};

// The low three bits are the wire type and the rest is the field: 0x2A gives field 5, type 2.
Result<Tag> read_tag(std::string_view data, std::size_t& position) {
  auto tag = decode_varint(data, position);
  if (!tag) return fail(std::move(tag.error()));
  return Tag{low_32_bits(*tag >> 3), static_cast<uint32_t>(*tag & 7)};
}

// A length-delimited value, or none when it would reach past the end.
// position is never past the end here, so the difference cannot wrap, and a
// huge length cannot overflow the comparison.
Result<std::optional<std::string_view>> read_delimited(std::string_view data, std::size_t& position) {
  auto length = decode_varint(data, position);
  if (!length) return fail(std::move(length.error()));
  // The inner none leaves the wording to the caller, which knows whether it was reading a key, a
  // value, a header or a payload.
  if (*length > data.size() - position) return std::nullopt;
  // A view into data, not a copy; a caller that keeps the bytes has to copy them.
  std::string_view bytes = data.substr(position, static_cast<std::size_t>(*length));
  position += bytes.size();
  return bytes;
}

// The caller passes the error text along with the width, so one function serves both fixed sizes.
Status skip_fixed(std::string_view data, std::size_t& position, std::size_t width, const char* too_short) {
  if (width > data.size() - position) return fail(too_short);
  position += width;
  return {};
}

// Key and value may come in either order. A repeated one replaces the earlier, and a missing one
// stays empty without an error.
Result<std::pair<std::string, std::string>> decode_header(std::string_view data) {
  std::pair<std::string, std::string> header;
  std::size_t position = 0;
  while (position < data.size()) {
    auto tag = read_tag(data, position);
    if (!tag) return fail(std::move(tag.error()));
    if (tag->wire_type == kLengthDelimited && (tag->field == 1 || tag->field == 2)) {
      const bool key = tag->field == 1;
      auto text = read_delimited(data, position);
      if (!text) return fail(std::move(text.error()));
      if (!*text) return fail(key ? "header key: data too short" : "header value: data too short");
      (key ? header.first : header.second) = core::utf8_sanitize(**text);
    } else if (tag->wire_type == kVarint) {
      auto skipped = decode_varint(data, position);
      if (!skipped) return fail(std::move(skipped.error()));
    } else if (tag->wire_type == kLengthDelimited) {
      // Unknown nested values are not bounds-checked: one that reaches the
      // end simply ends the header.
      auto length = decode_varint(data, position);
      if (!length) return fail(std::move(length.error()));
      // Equality may break as well: nothing would be left to read after the skip.
      if (*length >= data.size() - position) break;
      position += static_cast<std::size_t>(*length);
    } else {
      // Fixed-width values are refused inside a header, although decode_frame skips them at the
      // frame's level.
      return fail("header: unknown wire type " + std::to_string(tag->field) + "/" + std::to_string(tag->wire_type));
    }
  }
  return header;
}

}  // namespace

// AC 02 reads as 0x2C + (2 << 7) = 44 + 256 = 300.
Result<uint64_t> decode_varint(std::string_view data, std::size_t& position) {
  uint64_t value = 0;
  // Nine bytes carry 63 bits, so a tenth is needed for the last one and an eleventh is an error.
  for (int i = 0; i < 10; ++i) {
    if (position >= data.size()) return fail("varint: unexpected end of data");
    const auto byte = static_cast<uint8_t>(data[position++]);
    if (i == 9) {
      if (byte & 0x80) return fail("varint: too many bytes");
      // Only bit 63 is left to fill; the tenth byte's other bits fall off.
      return value | (static_cast<uint64_t>(byte & 1) << 63);
    }
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) break;
  }
  return value;
}

std::string encode_header(std::string_view key, std::string_view value) {
  std::string out;
  // A guess to save reallocation: two tags and two lengths of up to two bytes. Longer texts still
  // fit, as the string grows.
  out.reserve(key.size() + value.size() + 6);
  put_bytes(out, 0x0A, key);
  put_bytes(out, 0x12, value);
  return out;
}

std::string encode_ping_frame(int32_t service_id) {
  // Fields 1 and 2 with the value zero, then the tag of field 3, whose varint follows. A braced
  // list keeps the zero bytes, where a plain string literal would end at the first.
  std::string out = {0x08, 0x00, 0x10, 0x00, 0x18};
  put_varint(out, as_wire(service_id));
  // Field 4, the method, with the value of a control frame.
  out += {0x20, 0x00};
  put_bytes(out, 0x2A, encode_header("type", "ping"));
  return out;
}

namespace {

// The ids, the service, the method and the headers, in field order.
void put_frame_head(std::string& out, const Frame& frame, uint64_t method) {
  // Zeros are written out too, so the four number fields are present in every frame. Their tags
  // are 8, 16, 24 and 32: fields 1 to 4 as varints.
  out.push_back(0x08);
  put_varint(out, frame.seq_id);
  out.push_back(0x10);
  put_varint(out, frame.log_id);
  out.push_back(0x18);
  put_varint(out, as_wire(frame.service));
  out.push_back(0x20);
  put_varint(out, method);
  for (const auto& [key, value] : frame.headers) put_bytes(out, 0x2A, encode_header(key, value));
}

}  // namespace

std::string encode_response_frame(const Frame& frame, int32_t code) {
  const std::string payload = "{\"code\":" + std::to_string(code) + ",\"data\":null,\"headers\":{}}";
  std::size_t size = 32 + payload.size();
  // An estimate for the reservation; the output does not depend on it.
  for (const auto& [key, value] : frame.headers) size += key.size() + value.size() + 16;
  std::string out;
  out.reserve(size);
  put_frame_head(out, frame, 1);
  put_bytes(out, 0x42, payload);
  return out;
}

std::string encode_frame(const Frame& frame) {
  std::string out;
  put_frame_head(out, frame, as_wire(frame.method));
  if (!frame.payload.empty()) put_bytes(out, 0x42, frame.payload);
  return out;
}

// Each pass reads one tag and its value. Known fields end in continue, and whatever reaches the
// switch is skipped by wire type.
Result<Frame> decode_frame(std::string_view data) {
  Frame frame;
  std::size_t position = 0;
  while (position < data.size()) {
    auto tag = read_tag(data, position);
    if (!tag) return fail(std::move(tag.error()));
    const auto [field, wire_type] = *tag;
    // Number and wire type must both match: field 1 sent as a fixed32 is skipped like an unknown
    // field.
    if (wire_type == kVarint && field >= 1 && field <= 4) {
      auto value = decode_varint(data, position);
      if (!value) return fail(std::move(value.error()));
      switch (field) {
        case 1: frame.seq_id = *value; break;
        case 2: frame.log_id = *value; break;
        case 3: frame.service = low_32_bits(*value); break;
        // Field 4, since the condition above lets in only 1 to 4.
        default: frame.method = low_32_bits(*value); break;
      }
      continue;
    }
    if (wire_type == kLengthDelimited && field == 5) {
      auto bytes = read_delimited(data, position);
      if (!bytes) return fail(std::move(bytes.error()));
      if (!*bytes) return fail("header: data too short");
      auto header = decode_header(**bytes);
      if (!header) return fail(std::move(header.error()));
      frame.headers.push_back(std::move(*header));
      continue;
    }
    if (wire_type == kLengthDelimited && field == 8) {
      auto bytes = read_delimited(data, position);
      if (!bytes) return fail(std::move(bytes.error()));
      if (!*bytes) return fail("payload: data too short");
      // Copied, because the view points into the caller's data and the frame outlives it.
      frame.payload.assign(**bytes);
      continue;
    }
    switch (wire_type) {
      case kVarint: {
        auto skipped = decode_varint(data, position);
        if (!skipped) return fail(std::move(skipped.error()));
        break;
      }
      case kFixed64:
        if (auto s = skip_fixed(data, position, 8, "fixed64: data too short"); !s) return fail(std::move(s.error()));
        break;
      case kLengthDelimited: {
        auto skipped = read_delimited(data, position);
        if (!skipped) return fail(std::move(skipped.error()));
        if (!*skipped) return fail("unknown field " + std::to_string(field) + ": data too short");
        break;
      }
      case kFixed32:
        if (auto s = skip_fixed(data, position, 4, "fixed32: data too short"); !s) return fail(std::move(s.error()));
        break;
      default:
        // Without a known wire type the value's length is unknown, so there is no way to step over
        // it.
        return fail("unknown wire type " + std::to_string(wire_type) + " for field " + std::to_string(field));
    }
  }
  return frame;
}

}  // namespace feishu
