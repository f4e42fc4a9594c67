#pragma once
// Byte counts for people: powers of 1024 under KB, MB and GB, with the decimal
// separator of the user's regional settings.

#include <cstdint>
#include <string>

// Below 1 MB whole kilobytes ("512 KB"), then MB and GB with `decimals` digits ("1,2 GB"
// under Italian settings). A negative count reads as 0.
std::string FormatByteSize(int64_t bytes, int decimals = 1);
// One decimal, left out when it is 0: "16 GB", "15,4 GB", "512 MB".
std::string FormatByteSizeRound(int64_t bytes);
