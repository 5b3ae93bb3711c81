#pragma once
// A Feishu event as the long connection carries it: a data frame with the
// headers the platform sends, as the Feishu benchmarks push it.
#include <cstdint>
#include <string>
#include <utility>

#include "feishu/feishu_frame.h"

namespace bench_support {

inline std::string feishu_event_frame(uint64_t seq, std::string payload) {
  feishu::Frame f;
  f.seq_id = seq;
  f.log_id = 5000 + seq;
  f.service = 7;
  f.method = feishu::kDataFrame;
  f.headers = {{"type", "event"}, {"message_id", "msg_" + std::to_string(seq)}, {"sum", "1"}, {"seq", "0"},
               {"trace_id", "trace"}};
  f.payload = std::move(payload);
  return feishu::encode_frame(f);
}

}  // namespace bench_support
