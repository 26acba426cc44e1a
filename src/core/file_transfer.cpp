/*
 * Builds a FileTransfer from its shared collaborators and options, and gives it a clock that tests
 * can replace through the options.
 */
#include "core/file_transfer.h"

#include "core/https_client.h"
#include "core/node.h"

namespace tandemly {

FileTransfer::FileTransfer(std::shared_ptr<Node> node, std::shared_ptr<const Cipher> cipher,
                           std::shared_ptr<HttpsClient> client, std::shared_ptr<Logger> log, TransferOptions options)
    : node_(std::move(node)),
      cipher_(std::move(cipher)),
      client_(std::move(client)),
      log_(std::move(log)),
      options_(std::move(options)) {}

std::chrono::steady_clock::time_point FileTransfer::now() const {
  // An empty now hook falls back to the real steady clock.
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

}  // namespace tandemly
