#pragma once
// File transfer over the engine's HTTPS server: blobs served from here,
// relayed for phones and fetched from their owners ("/blob/"), and
// uploads from phones in sealed chunks ("/upload/").
//
// A blob travels as chunks of kBlobChunk plaintext bytes, each sealed on its
// own with the blob id and its index, back to back in one response body.
//
// Thread safety: the routes run on the server's tasks at once; FetchBlob
// may be called from any thread but the engine's (it blocks); the upload
// state is guarded by up.mu.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>

#include "core/cipher.h"
#include "core/error.h"
#include "core/log.h"

namespace tandemly {

class HttpExchange;
class HttpHandler;
class HttpsClient;
class AbortSwitch;
class Node;

inline constexpr int64_t kBlobChunk = 1 << 20;                               // plaintext bytes per chunk
inline constexpr int64_t kSealedChunk = kBlobChunk + int64_t(kSealOverhead);  // 1,048,604
inline constexpr size_t kRelayBuffer = 64 * 1024;
inline constexpr int64_t kMaxUpload = int64_t(2) << 30;  // 2 GiB of plaintext
inline constexpr auto kUploadExpiry = std::chrono::hours(1);

// True for exactly 32 characters of lowercase hex (blob and upload ids).
bool validTransferID(std::string_view id);

// The body length of a blob response from chunk index from on, for a blob
// of size bytes: every remaining chunk sealed.
int64_t sealedLength(int64_t size, int64_t from);

// A finished upload, handed over by value: the handler takes over Path
// (moves or deletes the file).
struct Upload {
  std::string Path;
  std::string Name;
  std::string Mime;
  std::string Hash;  // SHA-256 of the stored file, lowercase hex
  int64_t Size = 0;
  std::string From;
  std::string FromName;
  std::string Platform;
};
using UploadHandler = std::function<void(Upload)>;

// Receives the plaintext bytes in the file so far, after every chunk.
using FetchProgress = std::function<void(int64_t)>;

// Test hooks at the edges; the program uses the defaults.
struct TransferOptions {
  std::filesystem::path uploadDir;  // empty: "tandemly-uploads" in the system's temporary folder
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(30);
  int64_t maxUpload = kMaxUpload;  // tests lower it rather than send 2 GiB
};

// One upload in progress.
struct uploadState {
  int64_t next = 0;  // index of the chunk expected next
  int64_t size = 0;  // plaintext bytes stored so far
  std::chrono::steady_clock::time_point seen;
};

// The engine's upload state.
struct uploads {
  std::mutex mu;  // guards everything below, every uploadState included
  std::filesystem::path dir;
  std::unique_ptr<std::map<std::string, uploadState>> pending;  // made together with dir
  UploadHandler handler;
};

class FileTransfer : public std::enable_shared_from_this<FileTransfer> {
 public:
  FileTransfer(std::shared_ptr<Node> node, std::shared_ptr<const Cipher> cipher, std::shared_ptr<HttpsClient> client,
               std::shared_ptr<Logger> log, TransferOptions options = {});

  // The "/blob/" and "/upload/" routes.
  std::shared_ptr<const HttpHandler> BlobRoute();
  std::shared_ptr<const HttpHandler> UploadRoute();

  // Downloads blob from owner into dest, resuming from the whole chunks of
  // dest + ".part"; see blob_fetch.cpp. Blocks until done or stop is
  // requested: the calling thread writes the part and calls progress, the
  // exchange with the owner runs on a thread of its own meanwhile.
  Status FetchBlob(std::stop_token stop, const std::string& owner, const std::string& blob, int64_t size,
                   FetchProgress progress, const std::filesystem::path& dest);

  void SetUploadHandler(UploadHandler handler);

  boost::asio::awaitable<void> serveBlob(HttpExchange& ex);
  boost::asio::awaitable<void> proxyBlob(HttpExchange& ex, std::string owner, std::string blob, int64_t from);
  boost::asio::awaitable<void> serveUpload(HttpExchange& ex);
  boost::asio::awaitable<void> finishUpload(HttpExchange& ex, std::string id, std::filesystem::path file);

 private:
  Status fetchInto(const std::string& addr, const std::string& blob, int64_t size, int64_t start,
                   const FetchProgress& progress, std::ostream& part, std::stop_token stop);
  std::chrono::steady_clock::time_point now() const;

  std::shared_ptr<Node> node_;
  std::shared_ptr<const Cipher> cipher_;
  std::shared_ptr<HttpsClient> client_;
  std::shared_ptr<Logger> log_;
  TransferOptions options_;
  uploads up;
  // Chunk buffers kept between requests, so that a phone's upload reuses
  // the same memory chunk after chunk (on whichever thread it lands).
  std::mutex bufferMu_;
  std::vector<Bytes> spareBuffers_;
  Bytes takeBuffer();
  void giveBack(Bytes buffer);
};

// Answers an OPTIONS request as a CORS preflight; true when it did (the
// request is then handled). Every other answer of both routes carries
// "Access-Control-Allow-Origin" "*" on its own.
boost::asio::awaitable<bool> corsPreflight(HttpExchange& ex);

}  // namespace tandemly
