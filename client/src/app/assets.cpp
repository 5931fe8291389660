/*
 * Finds a packaged asset by exact path in a linear search, where the first of any duplicates wins,
 * and unpacks it with Brotli in one call.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

namespace ambrell {

const PackagedAsset* find_packaged_asset(std::span<const PackagedAsset> assets,
                                         std::string_view path) {
  for (const auto& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::optional<std::string> read_packaged_asset(std::span<const PackagedAsset> assets,
                                               std::string_view path) {
  const auto* asset = find_packaged_asset(assets, path);
  if (!asset) return std::nullopt;
  std::string content(asset->size, '\0');
  std::size_t decodedSize = content.size();
  const auto result =
      BrotliDecoderDecompress(asset->compressed.size(), asset->compressed.data(), &decodedSize,
                              reinterpret_cast<std::uint8_t*>(content.data()));
  // The recorded size must match exactly: longer data does not fit the buffer and fails to decode,
  // shorter data leaves decodedSize smaller.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decodedSize != asset->size) return std::nullopt;
  return content;
}

}  // namespace ambrell
