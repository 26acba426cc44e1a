// Fetching a blob from its owner into a file, resuming from the last whole
// chunk of an earlier attempt.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <optional>

#include "core/file_transfer.h"
#include "core/https_client.h"
#include "core/node.h"

namespace tandemly {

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
    // The exchange runs here, on the caller's thread, so that the progress
    // callback does too and no engine thread waits for this disk.
    net::io_context io(1);
    auto abort = std::make_shared<AbortSwitch>();
    std::stop_callback onStop(stop, [abort] { abort->Fire(); });
    std::optional<Status> result;
    net::co_spawn(io, fetchBlob(addr, blob, size, start, std::move(progress), part, abort),
                  [&result](std::exception_ptr e, Status st) {
                    result = e ? Status(fail("fetch failed")) : std::move(st);
                  });
    io.run();
    if (!result) result = fail("fetch failed");
    if (!*result) return *result;
    part.close();
    if (!part) return fail(Error::fromErrno("close " + partPath.string()));
  }

  std::filesystem::rename(partPath, dest, ec);
  if (ec) return fail(Error::system("rename " + partPath.string(), ec));
  return {};
}

net::awaitable<Status> FileTransfer::fetchBlob(std::string addr, std::string blob, int64_t size, int64_t start,
                                               FetchProgress progress, std::ostream& part,
                                               std::shared_ptr<AbortSwitch> abort) {
  int64_t index = start / kBlobChunk;
  std::string target = "/blob/" + blob + "?from=" + std::to_string(index);
  auto res = co_await client_->Get(addr, std::move(target), abort);
  if (!res) co_return fail(res.error());
  if ((*res)->Status() != 200) co_return fail("файла уже нет на устройстве (" + (*res)->StatusLine() + ")");

  Bytes sealed(kSealedChunk), plain;
  while (start < size) {
    size_t n = size_t(std::min(kBlobChunk, size - start)) + kSealOverhead;
    std::span<uint8_t> chunk(sealed.data(), n);
    if (auto st = co_await (*res)->ReadFull(chunk); !st) co_return failWrap("связь оборвалась", st.error());
    if (auto st = cipher_->OpenChunk(blob, index, chunk, plain); !st) co_return st;
    // Flushed per chunk, so that the part holds whole chunks whenever the
    // process stops.
    part.write(reinterpret_cast<const char*>(plain.data()), std::streamsize(plain.size()));
    part.flush();
    if (!part) co_return fail(Error::fromErrno("write part"));
    start += int64_t(plain.size());
    if (progress) progress(start);
    index++;
  }
  co_return Status{};
}

}  // namespace tandemly
