#include "platform/sha256.h"

#include <glib.h>

#include <memory>

namespace quorvel::platform {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  // One per thread, reset for each use: a scan hashes every path it finds.
  thread_local std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(g_checksum_new(G_CHECKSUM_SHA256),
                                                                               &g_checksum_free);
  g_checksum_reset(checksum.get());
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  std::array<std::uint8_t, 32> digest{};
  gsize length = digest.size();
  g_checksum_get_digest(checksum.get(), digest.data(), &length);
  return digest;
}

}  // namespace quorvel::platform
