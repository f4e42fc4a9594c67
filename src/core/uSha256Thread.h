#pragma once
// SHA-256 of a stream computed on a thread of its own, so that hashing a download
// overlaps receiving and writing it instead of adding to them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/uSha256.h"

class TSha256Thread {
 public:
  // Bytes are handed over in blocks of `blockSize`; at most `maxQueued` full blocks
  // wait, after which Update waits for the hashing to catch up, so the memory in use
  // stays at a few blocks however long the stream. Throws EAppError when no thread can
  // be had.
  explicit TSha256Thread(std::size_t blockSize = 1024 * 1024, std::size_t maxQueued = 4);
  // Stops the thread (whatever is still queued is dropped) and joins it.
  ~TSha256Thread();
  TSha256Thread(const TSha256Thread&) = delete;
  TSha256Thread& operator=(const TSha256Thread&) = delete;

  // From the one producing thread.
  void Update(const char* data, std::size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // Starts a new digest: what was given before, hashed or still queued, no longer
  // counts.
  void Restart();
  // Feeds the first `size` bytes of the file at `path` (see HashFilePrefix).
  void UpdateFromFile(const std::string& path, int64_t size);
  // The digest of everything given since the start or the last Restart, once it has all
  // been hashed. Rethrows a failure of the hashing thread.
  std::string HexDigest();

 private:
  void Run();
  // Hands the block being filled to the thread (waiting for room); lock held.
  void HandOver(std::unique_lock<std::mutex>& lock);
  // Waits until every handed block is hashed; lock held.
  void Drain(std::unique_lock<std::mutex>& lock);

  const std::size_t FBlockSize;
  const std::size_t FMaxQueued;
  std::mutex FMutex;
  std::condition_variable FWork;      // the thread waits for a block or the stop
  std::condition_variable FProgress;  // the producer waits for room or the end of work
  std::deque<std::vector<char>> FQueued;
  std::vector<std::vector<char>> FSpare;
  std::vector<char> FFilling;
  bool FBusy = false;
  bool FStopping = false;
  std::exception_ptr FFailure;
  std::unique_ptr<TSha256> FHash;
  std::thread FThread;  // last: started once everything it uses exists
};
