// Aligned allocation that reports failure as nullptr instead of aborting.
// Every per-file buffer comes from here; callers turn nullptr into kFail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivor {

// Returns nullptr on failure or when size is 0. alignment: a power of two >= 8.
void* aligned_alloc_bytes(uint64_t size, uint64_t alignment);
// Same, with the bytes zeroed.
void* aligned_calloc_bytes(uint64_t size, uint64_t alignment);
void aligned_free(void* p);

// Owning pointer for buffers from aligned_alloc_bytes; move-only.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  AlignedBuffer(AlignedBuffer&& o) noexcept : p_(o.p_), size_(o.size_), mapped_(o.mapped_) {
    o.p_ = nullptr;
    o.size_ = 0;
    o.mapped_ = 0;
  }
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      size_ = o.size_;
      mapped_ = o.mapped_;
      o.p_ = nullptr;
      o.size_ = 0;
      o.mapped_ = 0;
    }
    return *this;
  }
  ~AlignedBuffer() { reset(); }

  // Allocates (replacing any previous buffer); false on failure. A large
  // zeroed buffer gets fresh pages from the system, zero until first
  // written: nothing is cleared or faulted in here, but where (and by the
  // thread that) the buffer is first used.
  [[nodiscard]] bool allocate(uint64_t size, uint64_t alignment = 32, bool zeroed = false);
  // A buffer every byte of which will be written before it is read (or most
  // of every huge page of it that is used at all), aligned to 4096. From a
  // quarter of a huge page on it takes whole ones where the system has them, so that
  // faulting it in and giving it back take one step per 2 MiB instead of one
  // per 4 KiB. Not zeroed. False on failure.
  [[nodiscard]] bool allocate_dense(uint64_t size);
  // The same for a buffer whose first `front` bytes are written through and
  // the rest only here and there: huge pages for the front alone.
  [[nodiscard]] bool allocate_dense_front(uint64_t size, uint64_t front);
  void reset();

  uint8_t* data() const { return static_cast<uint8_t*>(p_); }
  template <typename T>
  T* as() const { return static_cast<T*>(p_); }
  uint64_t size() const { return size_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  void* p_ = nullptr;
  uint64_t size_ = 0;
  uint64_t mapped_ = 0;  // bytes of pages mapped for this buffer alone, else 0
};

}  // namespace kivor
