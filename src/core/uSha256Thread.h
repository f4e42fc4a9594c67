#pragma once
// SHA-256 of a file while it is being written, computed on a thread of its own that
// reads back what the writer says it has written: the writer never waits for the
// hashing, and no byte is copied from one thread to the other. The thread is woken only
// when a whole block is waiting, or when the digest is asked for: a transfer hands over
// pieces far smaller than a block, and waking for each would cost more than it hashes.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/uSha256.h"

class TSha256Thread {
 public:
  // Reads up to `size` bytes of the file at `offset` into `buffer`; the count read, 0 at
  // its end. Throws EAppError on a read failure. Called on the hashing thread only.
  using TReadAt = std::function<std::size_t(int64_t offset, char* buffer, std::size_t size)>;

  // Reads in blocks of `blockSize`. Throws EAppError when no thread can be had.
  explicit TSha256Thread(TReadAt readAt, std::size_t blockSize = 1024 * 1024);
  // Stops the thread (what is not yet hashed is dropped) and joins it.
  ~TSha256Thread();
  TSha256Thread(const TSha256Thread&) = delete;
  TSha256Thread& operator=(const TSha256Thread&) = delete;

  // The first `end` bytes of the file are written and will not change.
  void Reached(int64_t end);
  // The file was emptied: a new digest starts from its first byte.
  void Restart();
  // The digest of the file's first bytes up to the last Reached, once they are all
  // hashed (the tail shorter than a block included). Rethrows a read failure of the
  // hashing thread.
  std::string HexDigest();

 private:
  void Run();
  // Whether the thread has something to do (FMutex held).
  bool WorkWaiting() const;

  const TReadAt FReadAt;
  const std::size_t FBlockSize;
  std::mutex FMutex;
  std::condition_variable FWork;      // the thread waits for bytes or the stop
  std::condition_variable FProgress;  // HexDigest and Restart wait for the thread
  int64_t FEnd = 0;                   // written so far
  int64_t FHashed = 0;                // hashed so far
  bool FBusy = false;                 // a block is being read and hashed
  bool FDraining = false;             // HexDigest waits: a tail shorter than a block too
  bool FStopping = false;
  std::exception_ptr FFailure;
  std::unique_ptr<TSha256> FHash;
  std::thread FThread;  // last: started once everything it uses exists
};
