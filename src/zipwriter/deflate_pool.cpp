#include "zipwriter/deflate_pool.h"

#include "core/mutex.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace orlank::zipwriter {
namespace {

// Raw deflate (no zlib header or trailer: the zip entry carries its own CRC),
// 32 KiB window, zlib's default memory level.
constexpr int kWindowBits = -15;
constexpr int kMemLevel = 8;

// The data is fed in slices of at most this size so avail_in (32 bits) never
// overflows, whatever the block size.
constexpr size_t kMaxFeed = size_t{1} << 30;

class Stream {
 public:
  ~Stream() {
    if (ready_) deflateEnd(&strm_);
  }
  // A stream at `level`, reset; nullptr (with error set) when zlib refuses.
  z_stream* Get(int level, std::string& error) {
    if (ready_ && level_ != level) {
      deflateEnd(&strm_);
      ready_ = false;
    }
    if (!ready_) {
      strm_ = z_stream{};
      int rc = deflateInit2(&strm_, level, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
      if (rc != Z_OK) {
        error = fmt::format("deflate init: zlib error {}", rc);
        return nullptr;
      }
      ready_ = true;
      level_ = level;
      return &strm_;
    }
    deflateReset(&strm_);
    return &strm_;
  }

 private:
  z_stream strm_{};
  bool ready_ = false;
  int level_ = 0;
};

void compress(Stream& stream, Block& b) {
  b.crc = crc32_z(crc32_z(0L, Z_NULL, 0), b.Data(), b.dataLen);
  b.outLen = 0;
  if (!b.deflate) return;
  z_stream* s = stream.Get(b.level, b.error);
  if (s == nullptr) return;
  if (b.dictLen > 0) {
    int rc = deflateSetDictionary(s, b.buf.data(), static_cast<uInt>(b.dictLen));
    if (rc != Z_OK) {
      b.error = fmt::format("deflate dictionary: zlib error {}", rc);
      return;
    }
  }
  // The bound covers Z_FINISH; a sync flush adds at most a few bytes more,
  // and the loop below grows the buffer should it ever be short.
  size_t want = deflateBound(s, static_cast<uLong>(std::min(b.dataLen, kMaxFeed))) + 64;
  if (b.dataLen > kMaxFeed) want += b.dataLen - kMaxFeed + b.dataLen / 1000;
  if (b.out.size() < want) b.out.resize(want);

  const unsigned char* in = b.Data();
  size_t left = b.dataLen;
  const int finalFlush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    size_t feed = std::min(left, kMaxFeed);
    s->next_in = const_cast<unsigned char*>(in);
    s->avail_in = static_cast<uInt>(feed);
    const int flush = feed == left ? finalFlush : Z_NO_FLUSH;
    for (;;) {
      if (b.outLen == b.out.size()) b.out.resize(b.out.size() * 2 + 1024);
      size_t room = std::min(b.out.size() - b.outLen, kMaxFeed);
      s->next_out = b.out.data() + b.outLen;
      s->avail_out = static_cast<uInt>(room);
      int rc = deflate(s, flush);
      b.outLen += room - s->avail_out;
      if (rc == Z_STREAM_ERROR) {
        b.error = "deflate: zlib stream error";
        return;
      }
      if (rc == Z_STREAM_END) break;
      // Done with this feed once all input is taken and zlib left room:
      // a flush that filled the buffer exactly must be called again.
      if (s->avail_in == 0 && s->avail_out != 0) break;
    }
    in += feed;
    left -= feed;
    if (left == 0) break;
  }
}

}  // namespace

DeflatePool::DeflatePool(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

DeflatePool::~DeflatePool() {
  {
    core::MutexLock lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void DeflatePool::Submit(std::shared_ptr<Block> block) {
  {
    core::MutexLock lk(mu_);
    queue_.push_back(std::move(block));
  }
  cv_.notify_one();
}

void DeflatePool::run() {
  Stream stream;
  for (;;) {
    std::shared_ptr<Block> b;
    {
      core::MutexLock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      b = std::move(queue_.front());
      queue_.pop_front();
    }
    compress(stream, *b);
    auto signal = b->signal;
    {
      core::MutexLock lk(signal->mu);
      b->done = true;
    }
    signal->cv.notify_all();
  }
}

}  // namespace orlank::zipwriter
