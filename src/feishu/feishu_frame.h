#pragma once
// The frames of Feishu's long connection: every binary WebSocket message is
// one frame in the protobuf wire format. Written by hand: the codec knows the
// six fields the channel uses, skips every other field, and needs no protobuf
// library.
//
// Bytes travel in std::string (and std::string_view for input). Every call is
// pure: no state, no input or output, no logging; a failure is one of the
// error texts below, returned at the first fault, and nothing partial is
// answered with it. Every length read from the wire is compared with the
// bytes that remain before any is taken, so no input makes the codec read
// past its data. Any thread may call any function.
//
// Error texts of decoding:
//   "varint: unexpected end of data", "varint: too many bytes",
//   "header: data too short", "payload: data too short",
//   "fixed64: data too short", "fixed32: data too short",
//   "unknown field F: data too short", "unknown wire type W for field F",
//   "header key: data too short", "header value: data too short",
//   "header: unknown wire type F/W"
// with F a field number and W a wire type, both in decimal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace feishu {

// One decoded frame; it owns its texts and bytes.
struct Frame {
  uint64_t seq_id = 0;  // echoed in the response
  uint64_t log_id = 0;  // echoed in the response
  int32_t service = 0;  // service id of the connection; echoed in the response
  int32_t method = 0;   // 0 control frame, 1 data frame
  // Header entries in wire order; a key may occur more than once.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;  // for an event: JSON text
  bool operator==(const Frame&) const = default;
};

// The method of a frame.
inline constexpr int32_t kControlFrame = 0;
inline constexpr int32_t kDataFrame = 1;

// Reads one unsigned varint (at most 10 bytes) of data at position and moves
// position past the bytes read. On error position is left where the read
// stopped.
Result<uint64_t> decode_varint(std::string_view data, std::size_t& position);

// The bytes of one header message: field 1 the key, field 2 the value (the
// frame's outer field-5 tag and length are not included).
std::string encode_header(std::string_view key, std::string_view value);

// The ping frame: seq_id 0, log_id 0, the service id, method 0 and the one
// header ("type", "ping"); no payload.
std::string encode_ping_frame(int32_t service_id);

// The response that acknowledges frame: its seq_id, log_id, service and
// headers in order, method 1 whatever frame's method was, and the payload
// {"code":<code>,"data":null,"headers":{}}. frame's own payload is not
// echoed.
std::string encode_response_frame(const Frame& frame, int32_t code);

// Every field of the frame: seq_id, log_id, service, method, the headers in
// order, and the payload when it is not empty. The platform's side of the
// connection, for test peers and benchmarks.
std::string encode_frame(const Frame& frame);

// Reads one binary message. Fields may come in any order and any number of
// times: the last seq_id, log_id, service, method and payload win, headers
// accumulate. Empty input is a new Frame.
Result<Frame> decode_frame(std::string_view data);

}  // namespace feishu
