#include "core/uSha256Thread.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/uErrors.h"

TSha256Thread::TSha256Thread(TReadAt readAt, std::size_t blockSize)
    : FReadAt(std::move(readAt)),
      FBlockSize(blockSize > 0 ? blockSize : 1),
      FHash(std::make_unique<TSha256>()) {
  try {
    FThread = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    throw EAppError(std::string("Impossibile avviare il calcolo dello SHA-256: ") + e.what());
  }
}

TSha256Thread::~TSha256Thread() {
  {
    std::lock_guard lock(FMutex);
    FStopping = true;
  }
  FWork.notify_all();
  FThread.join();
}

void TSha256Thread::Run() {
  std::vector<char> block(FBlockSize);
  std::unique_lock lock(FMutex);
  for (;;) {
    FWork.wait(lock, [this] { return FStopping || (!FFailure && WorkWaiting()); });
    if (FStopping) return;
    const int64_t from = FHashed;
    const auto want = static_cast<std::size_t>(
        std::min<int64_t>(static_cast<int64_t>(FBlockSize), FEnd - FHashed));
    FBusy = true;
    // The digest object is the thread's alone while it is busy: Restart and HexDigest
    // wait for that to end.
    TSha256* hash = FHash.get();
    lock.unlock();
    std::exception_ptr failure;
    std::size_t got = 0;
    try {
      got = FReadAt(from, block.data(), want);
      if (got == 0) throw EAppError("Il file scaricato è più corto di quanto scritto.");
      hash->Update(block.data(), got);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    FBusy = false;
    if (failure)
      FFailure = failure;
    else
      FHashed += static_cast<int64_t>(got);
    FProgress.notify_all();
  }
}

bool TSha256Thread::WorkWaiting() const {
  return FEnd - FHashed >= static_cast<int64_t>(FBlockSize) || (FDraining && FHashed < FEnd);
}

void TSha256Thread::Reached(int64_t end) {
  bool wake = false;
  {
    std::lock_guard lock(FMutex);
    const bool waiting = WorkWaiting();
    FEnd = end;
    // A busy thread looks again when its block is done; one already woken needs no
    // second call.
    wake = !FBusy && !waiting && WorkWaiting();
  }
  if (wake) FWork.notify_one();
}

void TSha256Thread::Restart() {
  std::unique_lock lock(FMutex);
  // A block read before the file was emptied goes into the digest thrown away here.
  FProgress.wait(lock, [this] { return !FBusy; });
  FHash = std::make_unique<TSha256>();
  FFailure = nullptr;
  FEnd = 0;
  FHashed = 0;
}

std::string TSha256Thread::HexDigest() {
  std::unique_lock lock(FMutex);
  FDraining = true;
  FWork.notify_one();
  FProgress.wait(lock, [this] { return FFailure || (FHashed >= FEnd && !FBusy); });
  FDraining = false;
  if (FFailure) std::rethrow_exception(FFailure);
  return FHash->HexDigest();
}
