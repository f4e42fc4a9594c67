#pragma once
// A shared library loaded into the process for as long as the object lives.

#include <memory>
#include <string>

class TDynamicLibrary {
 public:
  // Loads `name` (a bare name searched the system's way, or a path); see IsLoaded.
  explicit TDynamicLibrary(const std::string& name);
  TDynamicLibrary(const TDynamicLibrary&) = delete;
  TDynamicLibrary& operator=(const TDynamicLibrary&) = delete;
  ~TDynamicLibrary();

  bool IsLoaded() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};
