// Fetching a blob from its owner into a file, resuming from the last whole
// chunk of an earlier attempt.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/file_transfer.h"
#include "core/https_client.h"
#include "core/node.h"

namespace tandemly {

namespace {

// Hands opened chunks from the exchange to the writer: two buffers, one
// being filled while the other is written.
class ChunkPipe {
 public:
  ChunkPipe() : buffers_{Bytes(size_t(kSealedChunk)), Bytes(size_t(kSealedChunk))} {}

  // The exchange's side: a buffer to fill, once the writer is done with
  // it; null when the writer gave up.
  Bytes* Fill() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cancelled_ || inUse_ < 2; });
    if (cancelled_) return nullptr;
    return &buffers_[(next_ + inUse_) % 2];
  }
  void Put(std::span<uint8_t> plain) {
    std::lock_guard lock(mu_);
    ready_[(next_ + inUse_) % 2] = plain;
    inUse_++;
    cv_.notify_all();
  }
  void Finish(Status end) {
    std::lock_guard lock(mu_);
    end_ = std::move(end);
    finished_ = true;
    cv_.notify_all();
  }

  // The writer's side: the next opened chunk, or none after the last.
  std::optional<std::span<uint8_t>> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inUse_ > 0 || finished_; });
    if (inUse_ == 0) return std::nullopt;
    return ready_[next_];
  }
  void GiveBack() {
    std::lock_guard lock(mu_);
    next_ = (next_ + 1) % 2;
    inUse_--;
    cv_.notify_all();
  }
  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  Status End() {
    std::lock_guard lock(mu_);
    return end_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes buffers_[2];
  std::span<uint8_t> ready_[2];
  int next_ = 0;   // the buffer the writer takes next
  int inUse_ = 0;  // buffers filled and not yet written
  bool cancelled_ = false, finished_ = false;
  Status end_;
};

net::awaitable<Status> fetchChunks(HttpsClient& client, const Cipher& cipher, std::string addr, std::string blob,
                                   int64_t size, int64_t start, ChunkPipe& pipe, std::shared_ptr<AbortSwitch> abort) {
  int64_t index = start / kBlobChunk;
  std::string target = "/blob/" + blob + "?from=" + std::to_string(index);
  auto res = co_await client.Get(addr, std::move(target), abort);
  if (!res) co_return fail(res.error());
  if ((*res)->Status() != 200) co_return fail("файла уже нет на устройстве (" + (*res)->StatusLine() + ")");

  for (; start < size; index++) {
    Bytes* buf = pipe.Fill();
    if (!buf) co_return fail("cancelled");
    size_t n = size_t(std::min(kBlobChunk, size - start)) + kSealOverhead;
    std::span<uint8_t> chunk(buf->data(), n);
    if (auto st = co_await (*res)->ReadFull(chunk); !st) co_return failWrap("связь оборвалась", st.error());
    auto plain = cipher.OpenChunkInPlace(blob, index, chunk);
    if (!plain) co_return fail(plain.error());
    pipe.Put(*plain);
    start += int64_t(plain->size());
  }
  co_return Status{};
}

}  // namespace

Status FileTransfer::FetchBlob(std::stop_token stop, const std::string& owner, const std::string& blob, int64_t size,
                               FetchProgress progress, const std::filesystem::path& dest) {
  std::string addr = node_->peerAddr(owner);
  if (addr.empty()) return fail("устройство с файлом не в сети");
  // Both come from an offer of another device; the id goes into a URL.
  if (!validTransferID(blob)) return fail("bad blob id");
  if (size < 0) return fail("bad blob size");

  std::filesystem::path partPath = dest;
  partPath += ".part";
  std::error_code ec;
  // Created when missing, its content kept: what it holds is resumed.
  {
    std::ofstream touch(partPath, std::ios::binary | std::ios::app);
    if (!touch) return fail(Error::fromErrno("open " + partPath.string()));
  }
  auto have = std::filesystem::file_size(partPath, ec);
  if (ec) return fail(Error::system("stat " + partPath.string(), ec));
  // Only whole chunks count: a chunk cut off in the middle is fetched
  // again. A part that holds the whole blob needs nothing more, even when
  // its last chunk is a short one.
  int64_t start = int64_t(have) >= size ? size : int64_t(have) / kBlobChunk * kBlobChunk;
  if (int64_t(have) != start) {
    std::filesystem::resize_file(partPath, uint64_t(start), ec);
    if (ec) return fail(Error::system("truncate " + partPath.string(), ec));
  }

  if (start < size) {
    std::ofstream part(partPath, std::ios::binary | std::ios::app);
    if (!part) return fail(Error::fromErrno("open " + partPath.string()));
    if (auto st = fetchInto(addr, blob, size, start, progress, part, stop); !st) return st;
    part.close();
    if (!part) return fail(Error::fromErrno("close " + partPath.string()));
  }

  std::filesystem::rename(partPath, dest, ec);
  if (ec) return fail(Error::system("rename " + partPath.string(), ec));
  return {};
}

// Two chunks in flight: the exchange reads and opens one on a thread of its
// own while the caller's thread writes the other to the part, so the
// network and the disk work side by side. Two buffers whatever the size.
Status FileTransfer::fetchInto(const std::string& addr, const std::string& blob, int64_t size, int64_t start,
                               const FetchProgress& progress, std::ostream& part, std::stop_token stop) {
  ChunkPipe pipe;
  auto abort = std::make_shared<AbortSwitch>();
  std::stop_callback onStop(stop, [abort] { abort->Fire(); });
  std::thread exchange([&, from = start] {
    net::io_context io(1);
    Status end = fail("fetch failed");
    net::co_spawn(io, fetchChunks(*client_, *cipher_, addr, blob, size, from, pipe, abort),
                  [&end](std::exception_ptr e, Status st) {
                    if (!e) end = std::move(st);
                  });
    io.run();
    pipe.Finish(std::move(end));
  });

  Status result;
  while (auto chunk = pipe.Take()) {
    // Flushed per chunk, so that the part holds whole chunks whenever the
    // process stops.
    part.write(reinterpret_cast<const char*>(chunk->data()), std::streamsize(chunk->size()));
    part.flush();
    if (!part) {
      result = fail(Error::fromErrno("write part"));
      break;
    }
    pipe.GiveBack();
    start += int64_t(chunk->size());
    if (progress) progress(start);
  }
  if (!result) {
    pipe.Cancel();
    abort->Fire();
  }
  exchange.join();
  if (!result) return result;
  return pipe.End();
}

}  // namespace tandemly
