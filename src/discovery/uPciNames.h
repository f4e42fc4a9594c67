#pragma once
// Names of PCI devices from the PCI id database (libpci), as lspci shows them.

#include <cstdint>
#include <memory>
#include <string>

class TPciNames {
 public:
  // `idsFile` is a pci.ids file to use instead of libpci's own database (and of udev's).
  explicit TPciNames(const std::string& idsFile = {});
  ~TPciNames();
  TPciNames(const TPciNames&) = delete;
  TPciNames& operator=(const TPciNames&) = delete;

  // "vendor device" ("NVIDIA Corporation GA106 [GeForce RTX 3060]"); what the database
  // does not know is given as hex ids ("NVIDIA Corporation Device 2d04", "Device 1234:5678").
  std::string DeviceName(uint16_t vendorId, uint16_t deviceId);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};
