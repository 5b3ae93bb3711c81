#pragma once
// The web interface embedded in the executable (compressed at build time).
// Thread-safe: the table is constant.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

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

using AssetTable = std::map<std::string, Asset, std::less<>>;

// The decompressed asset at path ("/" is "/index.html"), or nothing.
std::optional<Asset> load_asset(std::string_view path);

// Every embedded file decompressed, by path; fails naming the first file
// that does not decompress, or when "/index.html" is missing.
Result<AssetTable> load_all_assets();

// Sum of the compressed sizes of every embedded file.
std::size_t embedded_compressed_size();

}  // namespace platform
