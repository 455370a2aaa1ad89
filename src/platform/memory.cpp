// posix_memalign-backed allocation; a refusal is a result, never an abort.
#include "platform/memory.h"

#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace kivor {

void* aligned_alloc_bytes(uint64_t size, uint64_t alignment) {
  if (size == 0 || size > SIZE_MAX) return nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<size_t>(alignment), static_cast<size_t>(size)) != 0)
    return nullptr;
  return p;
}

void* aligned_calloc_bytes(uint64_t size, uint64_t alignment) {
  void* p = aligned_alloc_bytes(size, alignment);
  if (p != nullptr) std::memset(p, 0, static_cast<size_t>(size));
  return p;
}

void aligned_free(void* p) { std::free(p); }

// From this size on a zeroed buffer is worth pages of its own: clearing it
// here would fault in every page on the allocating thread. The C library
// maps fresh pages from this size on anyway, so below it clearing reuses
// memory that may hold old bytes, and above it would clear zeros.
constexpr uint64_t kFreshPagesFrom = 128u << 10;
constexpr uint64_t kPageAlignment = 4096;

bool AlignedBuffer::allocate(uint64_t size, uint64_t alignment, bool zeroed) {
  reset();
  if (zeroed && size >= kFreshPagesFrom && size <= SIZE_MAX && alignment <= kPageAlignment) {
    void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    p_ = p;
    size_ = size;
    mapped_ = size;
    return true;
  }
  p_ = zeroed ? aligned_calloc_bytes(size, alignment) : aligned_alloc_bytes(size, alignment);
  if (p_ == nullptr) return false;
  size_ = size;
  return true;
}

bool AlignedBuffer::allocate_dense(uint64_t size) { return allocate_dense_front(size, size); }

bool AlignedBuffer::allocate_dense_front(uint64_t size, uint64_t front) {
  constexpr uint64_t kHugePage = 2u << 20;
  if (front > size) front = size;
  // A huge page is cleared whole on its first touch in about the time 100
  // of its 512 small pages take, one fault at a time: worth it from a
  // quarter of one on (the rounding up below).
  if (front < kHugePage / 4) return allocate(size, kPageAlignment);
  reset();
  if (size > SIZE_MAX - 2 * kHugePage) return false;
  uint64_t huge = (front + kPageAlignment - 1) & ~(kPageAlignment - 1);
  // A tail of at least a quarter of a huge page becomes one too: clearing
  // the bytes past the end costs less than the small pages' faults would.
  if (huge % kHugePage >= kHugePage / 4) huge = (huge + kHugePage - 1) & ~(kHugePage - 1);
  uint64_t rounded = (size + kPageAlignment - 1) & ~(kPageAlignment - 1);
  if (rounded < huge) rounded = huge;
  const size_t length = static_cast<size_t>(rounded);
  // Over-allocated by one huge page, then trimmed to start on a huge page.
  void* p = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) & ~static_cast<uintptr_t>(kHugePage - 1);
  if (aligned > start) munmap(p, aligned - start);
  if (start + kHugePage > aligned)
    munmap(reinterpret_cast<void*>(aligned + length), start + kHugePage - aligned);
  (void)madvise(reinterpret_cast<void*>(aligned), static_cast<size_t>(huge), MADV_HUGEPAGE);
  p_ = reinterpret_cast<void*>(aligned);
  size_ = size;
  mapped_ = length;
  return true;
}

void AlignedBuffer::reset() {
  if (mapped_ != 0)
    munmap(p_, static_cast<size_t>(mapped_));
  else
    aligned_free(p_);
  mapped_ = 0;
  p_ = nullptr;
  size_ = 0;
}

}  // namespace kivor
