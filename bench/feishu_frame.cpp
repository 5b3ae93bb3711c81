// The Feishu frame codec on the long connection's hot path. Targets:
// decoding an 80-byte event frame with two headers and encoding its response
// each under 1 µs; a frame with a 64 KB payload decodes at memory-copy speed
// (at least 1 GB/s; the plain copy of the same bytes is printed beside it).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "feishu/feishu_frame.h"

namespace {

void put_varint(std::string& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
  out.push_back(static_cast<char>(v));
}

void put_field(std::string& out, char tag, std::string_view bytes) {
  out.push_back(tag);
  put_varint(out, bytes.size());
  out.append(bytes);
}

// An event frame as the server sends it: numbers, two headers, payload.
std::string frame_bytes(std::string_view payload) {
  std::string out = "\x08\x07\x10\x09\x18\x03\x20\x01";
  put_field(out, 0x2A, feishu::encode_header("type", "event"));
  put_field(out, 0x2A, feishu::encode_header("message_id", "m1"));
  put_field(out, 0x42, payload);
  return out;
}

void BM_DecodeEventFrame(benchmark::State& state) {
  const std::string bytes = frame_bytes(R"({"event":{"message_id":"om_1"},"a":1})");
  if (bytes.size() != 80) state.SkipWithError("the frame is not 80 bytes");
  for (auto _ : state) {
    auto frame = feishu::decode_frame(bytes);
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeEventFrame);

void BM_EncodeResponse(benchmark::State& state) {
  const auto frame = feishu::decode_frame(frame_bytes(R"({"event":{"message_id":"om_1"},"a":1})"));
  for (auto _ : state) {
    auto bytes = feishu::encode_response_frame(*frame, 200);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeResponse);

std::string large_frame() { return frame_bytes(std::string(64 * 1024, 'x')); }

void BM_DecodeLargePayload(benchmark::State& state) {
  const std::string bytes = large_frame();
  for (auto _ : state) {
    auto frame = feishu::decode_frame(bytes);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeLargePayload);

// The floor: copying the same bytes into a new string.
void BM_CopyLargePayload(benchmark::State& state) {
  const std::string bytes = large_frame();
  for (auto _ : state) {
    std::string copy(bytes);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_CopyLargePayload);

}  // namespace

BENCHMARK_MAIN();
