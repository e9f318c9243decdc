// A fixed set of worker threads that compress blocks of zip entries.
//
// The zip writer cuts each entry into blocks and hands them here; a worker
// deflates one block (raw deflate, primed with up to 32 KiB of the data before
// it as dictionary, ended with a sync flush, or with the stream's end for the
// entry's last block) and computes its CRC-32. Blocks of one entry can thus be
// compressed at the same time, and so can blocks of several small entries; the
// writer puts the results back in order. The concatenated block outputs of an
// entry form one valid deflate stream whose ratio is within a fraction of a
// percent of a single zlib stream at the same level.
//
// Owner: whoever makes it; a Writer keeps the pool alive through a shared_ptr,
// so one pool can serve several writers (one after another or at once).
// Threads: Submit may be called from any thread. The destructor joins the
// workers; it runs only when no writer holds the pool, so no block is pending.
// Each worker keeps one zlib stream for its whole life (about 270 KiB at
// level 6); no other memory is held between blocks.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace orlank::zipwriter {

// Completion signal shared by the blocks of one writer.
struct BlockSignal {
  core::Mutex mu;
  std::condition_variable_any cv;
};

// One slice of one entry's content, with its result once a worker is done.
struct Block {
  // [dictionary][data]: the dictionary (the previous 32 KiB of the entry, or
  // less at the entry's start) sits right before the data it primes.
  std::vector<unsigned char> buf;
  size_t dictLen = 0;
  size_t dataLen = 0;
  bool last = false;     // the entry's last block: ends the deflate stream
  bool deflate = true;   // false: stored, only the CRC is computed
  int level = Z_DEFAULT_COMPRESSION;

  // Results, valid once `done` is set (under signal->mu).
  std::vector<unsigned char> out;  // deflated bytes (deflate only)
  size_t outLen = 0;
  uLong crc = 0;
  std::string error;  // zlib's complaint; empty on success
  bool done = false;
  std::shared_ptr<BlockSignal> signal;

  const unsigned char* Data() const { return buf.data() + dictLen; }
};

class DeflatePool {
 public:
  // threads == 0: one per hardware thread (at least one).
  explicit DeflatePool(unsigned threads = 0);
  ~DeflatePool();
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  unsigned Threads() const { return static_cast<unsigned>(workers_.size()); }

  // Queues a block; a worker compresses it, sets done under block->signal->mu
  // and notifies block->signal->cv. The queue is unbounded: callers bound the
  // number of their blocks in flight.
  void Submit(std::shared_ptr<Block> block);

 private:
  void run();

  // Member order: workers_ last, so the threads start after the queue exists
  // and are joined (in the destructor) before it goes.
  core::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Block>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace orlank::zipwriter
