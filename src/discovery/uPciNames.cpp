#include "discovery/uPciNames.h"

extern "C" {
#include <pci/pci.h>
}

#include <cstdio>
#include <cstdlib>

namespace {

// Only name look-ups are used, so no access method is set up (pci_init would end the
// process when the machine offers none); these stand in for its message handlers.
void Quiet(char*, ...) {}
// libpci calls it only when out of memory. Its handler's pointer type carries the GNU
// attribute, which clang keeps in the type (the standard [[noreturn]] it does not).
__attribute__((noreturn)) void Fatal(char*, ...) { std::abort(); }

}  // namespace

struct TPciNames::TImpl {
  pci_access* Access = nullptr;
  std::string IdsFile;  // kept alive: libpci keeps the pointer
  int LookupFlags = PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE;
};

TPciNames::TPciNames(const std::string& idsFile) : FImpl(std::make_unique<TImpl>()) {
  FImpl->IdsFile = idsFile;
  FImpl->Access = pci_alloc();
  if (!FImpl->Access) return;
  FImpl->Access->warning = Quiet;
  FImpl->Access->debug = Quiet;
  FImpl->Access->error = Fatal;
  // No network and no cache file in the user's home.
  FImpl->Access->id_lookup_mode = 0;
  if (!FImpl->IdsFile.empty()) {
    pci_set_name_list_path(FImpl->Access, FImpl->IdsFile.data(), 0);
    FImpl->LookupFlags |= PCI_LOOKUP_NO_HWDB;
  }
}

TPciNames::~TPciNames() {
  if (FImpl->Access) pci_cleanup(FImpl->Access);
}

std::string TPciNames::DeviceName(uint16_t vendorId, uint16_t deviceId) {
  if (FImpl->Access) {
    char buffer[512];
    if (const char* name = pci_lookup_name(FImpl->Access, buffer, sizeof buffer, FImpl->LookupFlags,
                                           static_cast<int>(vendorId), static_cast<int>(deviceId)))
      return name;
  }
  char fallback[32];
  std::snprintf(fallback, sizeof fallback, "Device %04x:%04x", vendorId, deviceId);
  return fallback;
}
