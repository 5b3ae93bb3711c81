// The linear decision-object search against the plain quadratic scan, on
// inputs up to 4 KB.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/direct_last_json.h"
#include "vision_automation/vision_automation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (vision_automation::extract_last_json(text) != testing_support::direct_last_json(text)) std::abort();
  return 0;
}
