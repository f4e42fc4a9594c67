#include "core/uSha256Thread.h"

#include <system_error>
#include <utility>

#include "core/uErrors.h"

TSha256Thread::TSha256Thread(std::size_t blockSize, std::size_t maxQueued)
    : FBlockSize(blockSize > 0 ? blockSize : 1),
      FMaxQueued(maxQueued > 0 ? maxQueued : 1),
      FHash(std::make_unique<TSha256>()) {
  FFilling.reserve(FBlockSize);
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
  std::unique_lock lock(FMutex);
  for (;;) {
    FWork.wait(lock, [this] { return FStopping || !FQueued.empty(); });
    if (FStopping) return;
    std::vector<char> block = std::move(FQueued.front());
    FQueued.pop_front();
    FBusy = true;
    // The digest object is the thread's alone while it is busy: Restart and HexDigest
    // wait for that to end.
    TSha256* hash = FHash.get();
    lock.unlock();
    std::exception_ptr failure;
    try {
      if (!FFailure) hash->Update(block.data(), block.size());
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !FFailure) FFailure = failure;
    block.clear();
    FSpare.push_back(std::move(block));
    FBusy = false;
    FProgress.notify_all();
  }
}

void TSha256Thread::HandOver(std::unique_lock<std::mutex>& lock) {
  FProgress.wait(lock, [this] { return FQueued.size() < FMaxQueued; });
  FQueued.push_back(std::move(FFilling));
  if (!FSpare.empty()) {
    FFilling = std::move(FSpare.back());
    FSpare.pop_back();
  } else {
    FFilling = std::vector<char>();
    FFilling.reserve(FBlockSize);
  }
  FWork.notify_one();
}

void TSha256Thread::Drain(std::unique_lock<std::mutex>& lock) {
  if (!FFilling.empty()) HandOver(lock);
  FProgress.wait(lock, [this] { return FQueued.empty() && !FBusy; });
}

void TSha256Thread::Update(const char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t room = FBlockSize - FFilling.size();
    const std::size_t take = size < room ? size : room;
    // Only this thread touches the block being filled.
    FFilling.insert(FFilling.end(), data, data + take);
    data += take;
    size -= take;
    if (FFilling.size() == FBlockSize) {
      std::unique_lock lock(FMutex);
      HandOver(lock);
    }
  }
}

void TSha256Thread::Restart() {
  std::unique_lock lock(FMutex);
  while (!FQueued.empty()) {
    FQueued.front().clear();
    FSpare.push_back(std::move(FQueued.front()));
    FQueued.pop_front();
  }
  FFilling.clear();
  FProgress.wait(lock, [this] { return !FBusy; });
  FHash = std::make_unique<TSha256>();
  FFailure = nullptr;
}

void TSha256Thread::UpdateFromFile(const std::string& path, int64_t size) {
  std::unique_lock lock(FMutex);
  Drain(lock);
  HashFilePrefix(path, size, *FHash);
}

std::string TSha256Thread::HexDigest() {
  std::unique_lock lock(FMutex);
  Drain(lock);
  if (FFailure) std::rethrow_exception(FFailure);
  return FHash->HexDigest();
}
