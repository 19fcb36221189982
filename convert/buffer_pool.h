// Large buffers of the conversion, kept for the next conversion instead of going back to the
// system.
//
// A conversion holds a few buffers of tens of MB for a fraction of a second: the file's bytes,
// the decoded texels (which first hold a PNG's inflated rows), the resampled level. Fresh
// memory costs a page fault and a zero fill for every 4 KiB page, and in a batch on many
// threads those faults queue on the process's memory map and the kernel's page lists.
// Buffers that are given back are kept, up to a budget, and handed to the next request that
// fits. Requests under SMALL_BUFFER_BYTES go to the ordinary heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace conv {

inline constexpr std::size_t SMALL_BUFFER_BYTES = std::size_t{1} << 20;

class BufferDeleter {
 public:
  BufferDeleter() noexcept = default;
  explicit BufferDeleter(std::size_t capacity) noexcept : capacity_(capacity) {}
  // Keeps the buffer for reuse, or gives it back to the system when the budget is spent.
  void operator()(std::uint8_t* p) const noexcept;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  std::size_t capacity_ = 0;
};

using Buffer = std::unique_ptr<std::uint8_t[], BufferDeleter>;

// At least bytes (> 0) uninitialised bytes, aligned for any type; null when memory is short.
// Thread-safe.
Buffer allocate_buffer(std::size_t bytes) noexcept;

// Faults in the pages of a buffer from user code before read() fills it. A fault inside the
// kernel's copy always takes the process's memory-map lock, where it queues behind any thread
// that is mapping or unmapping memory; a fault from user code needs only the lock of the one
// mapping, so threads reading their files side by side do not wait on each other. Cheap on
// pages already resident.
void touch_pages(std::uint8_t* p, std::size_t n) noexcept;

// Gives every kept buffer back to the system. Buffers in use are not affected. run_batch does
// this itself; a program that calls convert_to_dds on its own keeps freed buffers (up to the
// budget) until it calls this.
void release_kept_buffers() noexcept;

// The bytes kept for reuse now, and the most that will be kept (by default an eighth of the
// machine's memory, at most 4 GiB). A budget of 0 keeps nothing; lowering it releases buffers.
std::size_t kept_buffer_bytes() noexcept;
std::size_t kept_buffer_budget() noexcept;
void set_kept_buffer_budget(std::size_t bytes) noexcept;

}  // namespace conv
