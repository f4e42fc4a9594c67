/*
 * Keeps a dlopen handle for the object's lifetime and closes it on destruction; an empty name
 * loads nothing, so IsLoaded reports false.
 */
#include <dlfcn.h>

#include "platform/uDynamicLibrary.h"

struct TDynamicLibrary::TImpl {
  void* Handle = nullptr;
};

TDynamicLibrary::TDynamicLibrary(const std::string& name) : FImpl(std::make_unique<TImpl>()) {
  if (!name.empty()) FImpl->Handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

TDynamicLibrary::~TDynamicLibrary() {
  if (FImpl->Handle) ::dlclose(FImpl->Handle);
}

bool TDynamicLibrary::IsLoaded() const { return FImpl->Handle != nullptr; }
