// Model answers read as automatic-routing proposals; a readable one must
// survive the cache's round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model_router/model_router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  auto result = model_router::parse_auto_route_response(answer);
  if (!result) {
    if (!result.error().ends_with(answer)) std::abort();
    return 0;
  }
  core::OrderedJson j = *result;
  auto again = model_router::parse_auto_route_response(core::dump_compact(j));
  if (!again || !(*again == *result)) std::abort();
  return 0;
}
