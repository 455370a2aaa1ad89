// posix_memalign-backed allocation; a refusal is a result, never an abort.
#include "platform/memory.h"

#include <cstdlib>
#include <cstring>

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

bool AlignedBuffer::allocate(uint64_t size, uint64_t alignment, bool zeroed) {
  reset();
  p_ = zeroed ? aligned_calloc_bytes(size, alignment) : aligned_alloc_bytes(size, alignment);
  if (p_ == nullptr) return false;
  size_ = size;
  return true;
}

void AlignedBuffer::reset() {
  aligned_free(p_);
  p_ = nullptr;
  size_ = 0;
}

}  // namespace kivor
