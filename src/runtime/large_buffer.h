// Large buffers about to be filled (megabytes of a print job): ask the kernel
// for huge pages over them, so that filling one takes a few page faults
// instead of one per 4 KiB page. Page faults are most of the cost of moving
// such buffers on virtual machines.
#pragma once

#include <cstddef>
#include <string>

namespace zelvik {

// Buffers from this size on are worth it.
inline constexpr std::size_t kLargeBuffer = 1 << 20;

// Advises huge pages for the whole 2 MiB blocks inside [p, p + n). Only a
// hint: without transparent huge pages it changes nothing.
void prefer_huge_pages(void* p, std::size_t n);

// Reserves room for `n` bytes in `s` and, for a large buffer, advises huge
// pages over the new buffer before the bytes `s` holds are moved into it.
void reserve_large(std::string& s, std::size_t n);

}  // namespace zelvik
