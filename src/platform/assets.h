#pragma once
// The web interface embedded in the executable (compressed at build time).
// Thread-safe: the table is constant.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/index.js", ...
  std::string_view mime;
  const unsigned char* gzip_data;
  std::size_t gzip_size;
  std::size_t size;  // after decompression
};

namespace detail {
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
}  // namespace detail

struct Asset {
  std::string mime;
  std::string body;
};

// The decompressed asset at path ("/" is "/index.html"), or nothing.
std::optional<Asset> load_asset(std::string_view path);

// Sum of the compressed sizes of every embedded file.
std::size_t embedded_compressed_size();

}  // namespace platform
