/*
 * Finds embedded web files by exact path and inflates their gzip data into memory, one at a time
 * or all into a table keyed by path.
 */
#include "platform/assets.h"

#include <zlib.h>

namespace platform {

std::optional<Asset> load_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (std::size_t i = 0; i < detail::kEmbeddedAssetCount; ++i) {
    const EmbeddedAsset& a = detail::kEmbeddedAssets[i];
    if (a.path != path) continue;
    // The body gets its full recorded size first, since inflate writes straight into it in a
    // single call.
    Asset out{std::string(a.mime), std::string(a.size, '\0')};
    z_stream zs{};
    // 15 is zlib's largest window; adding 16 makes it expect a gzip header and trailer.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
    zs.next_in = const_cast<Bytef*>(a.gzip_data);
    zs.avail_in = static_cast<uInt>(a.gzip_size);
    zs.next_out = reinterpret_cast<Bytef*>(out.body.data());
    zs.avail_out = static_cast<uInt>(out.body.size());
    int rc = inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    // Both tests are needed: the stream must end properly, and a stream shorter than the recorded
    // size would leave zero bytes at the end.
    if (rc != Z_STREAM_END || zs.total_out != a.size) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

Result<AssetTable> load_all_assets() {
  AssetTable out;
  for (std::size_t i = 0; i < detail::kEmbeddedAssetCount; ++i) {
    std::string_view path = detail::kEmbeddedAssets[i].path;
    auto asset = load_asset(path);
    if (!asset) return fail("the embedded file " + std::string(path) + " is damaged");
    out.emplace(std::string(path), std::move(*asset));
  }
  if (!out.contains("/index.html")) return fail("the embedded web interface has no /index.html");
  return out;
}

std::size_t embedded_compressed_size() {
  std::size_t total = 0;
  for (std::size_t i = 0; i < detail::kEmbeddedAssetCount; ++i) total += detail::kEmbeddedAssets[i].gzip_size;
  return total;
}

}  // namespace platform
