#pragma once
// The last lines of a stream of output, bounded in count and in the length of each line,
// so that an endless or flooding server costs a fixed amount of memory.

#include <cstddef>
#include <string>
#include <vector>

class TLastLines {
 public:
  // Keeps at most `capacity` lines (at least 1), each cut to `maxLineBytes` bytes (on a
  // UTF-8 character boundary, with "..." appended).
  explicit TLastLines(std::size_t capacity = 50, std::size_t maxLineBytes = 1000);

  void Add(const std::string& line);
  void Clear();

  // Oldest first.
  std::vector<std::string> Lines() const;
  std::size_t Size() const { return FCount; }
  std::size_t Capacity() const { return FRing.size(); }

 private:
  std::vector<std::string> FRing;
  std::size_t FMaxLineBytes;
  std::size_t FNext = 0;   // slot the next line goes to
  std::size_t FCount = 0;  // lines held
};
