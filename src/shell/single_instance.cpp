/*
 * Shortens identities too long for a socket or pipe name to a fixed-length hash form; identities
 * that fit pass through unchanged.
 */
#include "shell/single_instance.h"

#include "core/digest.h"
#include "core/encoding.h"
#include "shell/entry.h"

namespace tandemly {

std::string instanceFileName(std::string_view id, size_t maxLength) {
  if (id.size() <= maxLength) return std::string(id);
  return std::string(kInstanceId) + "." + sha256Hex(asBytes(id)).substr(0, 32);
}

}  // namespace tandemly
