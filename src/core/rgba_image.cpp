/*
 * Keeps a small process-wide stock of large byte buffers for reuse. recycle_pixels moves a buffer
 * in and pixel_buffer moves one out, both under one mutex, so a buffer belongs either to the pool
 * or to one caller. Both take and give buffers by value.
 */
#include "core/rgba_image.h"

#include <algorithm>
#include <mutex>

namespace core {

namespace {

// Kept picture buffers; small ones are not worth keeping.
std::mutex g_pool_mutex;
std::vector<std::vector<uint8_t>> g_pool;
constexpr std::size_t kPoolBuffers = 2;
constexpr std::size_t kPoolMinimum = std::size_t{1} << 20;
constexpr std::size_t kPoolMaximum = std::size_t{256} << 20;

}  // namespace

std::vector<uint8_t> pixel_buffer(std::size_t bytes) {
  std::vector<uint8_t> buffer;
  {
    std::lock_guard lock(g_pool_mutex);
    // The smallest kept buffer that holds the picture.
    auto best = g_pool.end();
    for (auto it = g_pool.begin(); it != g_pool.end(); ++it) {
      if (it->capacity() >= bytes && (best == g_pool.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best != g_pool.end()) {
      buffer = std::move(*best);
      g_pool.erase(best);
    }
  }
  // Done outside the lock. A kept buffer has the capacity already, so this does not reallocate;
  // only bytes past its old size are zeroed.
  buffer.resize(bytes);
  return buffer;
}

void recycle_pixels(std::vector<uint8_t> buffer) {
  if (buffer.capacity() < kPoolMinimum || buffer.capacity() > kPoolMaximum) return;
  std::lock_guard lock(g_pool_mutex);
  g_pool.push_back(std::move(buffer));
  // The newcomer competes too: with 4 and 8 MiB kept, a 6 MiB buffer pushes out the 4.
  if (g_pool.size() > kPoolBuffers) {
    g_pool.erase(std::min_element(g_pool.begin(), g_pool.end(),
                                  [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); }));
  }
}

}  // namespace core
