#include "convert/buffer_pool.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define DDSTOOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DDSTOOL_ASAN 1
#endif
#endif
#ifdef DDSTOOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace conv {
namespace {

// Large buffers are whole multiples of this, so that buffers of about the same size (the texels
// of one image and those of the next) can stand in for each other. Pages past the requested
// size are never touched and so never take memory.
constexpr std::size_t GRANULE = std::size_t{2} << 20;
constexpr std::size_t MAX_BUDGET = std::size_t{4} << 30;

// The address sanitizer knows nothing of mapped memory or of kept buffers: tell it which bytes
// a caller may touch, so that an overrun past the requested size or a use after the buffer was
// given back is still caught.
void hide(std::uint8_t* p, std::size_t n) noexcept {
#ifdef DDSTOOL_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}
void show(std::uint8_t* p, std::size_t n) noexcept {
#ifdef DDSTOOL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}

std::size_t capacity_for(std::size_t bytes) noexcept {
  if (bytes > SIZE_MAX - GRANULE) return 0;
  return (bytes + GRANULE - 1) / GRANULE * GRANULE;
}

#ifndef _WIN32
// One reservation of address space that large buffers are carved from and given back to, so
// that a batch maps and unmaps nothing once it is under way. mmap and munmap hold the
// process's memory map exclusively, and page faults of the other threads queue behind them;
// pages given back are dropped (MADV_DONTNEED) under a shared hold only. Over 16 interleaved
// 64-file batches this took the wall time from 0.507 s to 0.496 s and the CPU time from
// 7.44 s to 7.34 s. Without the reservation (a system that refuses to overcommit it), or when
// it is full, each buffer is a mapping of its own.
class Region {
 public:
  static constexpr std::size_t SIZE = std::size_t{64} << 30;

  Region() noexcept {
    void* m = ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<std::uint8_t*>(m);
    put(0, SIZE);
  }

  // capacity bytes of address space, or null.
  std::uint8_t* carve(std::size_t capacity) noexcept {
    if (!base_) return nullptr;
    std::lock_guard lock(mutex_);
    // The lowest free range that fits, so the high end stays whole for large buffers.
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->second < capacity) continue;
      const std::size_t at = it->first, left = it->second - capacity;
      free_.erase(it);
      if (left) put(at + capacity, left);
      return base_ + at;
    }
    return nullptr;
  }

  bool owns(const std::uint8_t* p) const noexcept { return base_ && p >= base_ && p < base_ + SIZE; }

  // The pages dropped, then the range free again (joined to its free neighbours).
  void give_back(std::uint8_t* p, std::size_t capacity) noexcept {
    ::madvise(p, capacity, MADV_DONTNEED);
    std::lock_guard lock(mutex_);
    std::size_t at = std::size_t(p - base_), len = capacity;
    auto next = free_.lower_bound(at);
    if (next != free_.end() && next->first == at + len) {
      len += next->second;
      next = free_.erase(next);
    }
    if (next != free_.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == at) {
        at = prev->first;
        len += prev->second;
        free_.erase(prev);
      }
    }
    put(at, len);
  }

 private:
  // A map node may fail to allocate: the range is then lost to the region, not to the
  // program, which maps its buffers itself once the region runs out.
  void put(std::size_t at, std::size_t len) noexcept {
    try {
      free_.emplace(at, len);
    } catch (...) {
    }
  }

  std::mutex mutex_;
  std::uint8_t* base_ = nullptr;             // set once, before any other thread can see it
  std::map<std::size_t, std::size_t> free_;  // offset -> length, none adjacent
};

// Reserved on first use, never destroyed (like the keeper below).
Region& region() noexcept {
  static Region* r = new Region;
  return *r;
}
#endif

// Not advised onto huge pages: on a virtual machine that hands idle memory back to its host,
// the first batch after a pause then spent seconds in the kernel faulting them in.
std::uint8_t* map_buffer(std::size_t capacity) noexcept {
#ifdef _WIN32
  return static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, capacity, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
#else
  if (std::uint8_t* p = region().carve(capacity)) return p;
  void* m = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return m == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(m);
#endif
}

// Called with the buffer hidden from the sanitizer; a range given back to the reservation stays
// hidden until it is carved again, so a use after that is still caught.
void unmap_buffer(std::uint8_t* p, std::size_t capacity) noexcept {
#ifdef _WIN32
  show(p, capacity);  // the system may hand the addresses out again
  ::VirtualFree(p, 0, MEM_RELEASE);
#else
  if (region().owns(p)) {
    region().give_back(p, capacity);
    return;
  }
  show(p, capacity);  // the system may hand the addresses out again
  // The pages are dropped first, which needs only a shared hold of the memory map, so that
  // threads giving buffers back at the same time do it side by side.
  ::madvise(p, capacity, MADV_DONTNEED);
  ::munmap(p, capacity);
#endif
}

std::size_t default_budget() noexcept {
#ifdef _WIN32
  MEMORYSTATUSEX s{};
  s.dwLength = sizeof s;
  const unsigned long long total = ::GlobalMemoryStatusEx(&s) ? s.ullTotalPhys : 0;
#else
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  const unsigned long long total = pages > 0 && page > 0 ? (unsigned long long)pages * (unsigned long long)page : 0;
#endif
  return std::size_t(std::min<unsigned long long>(total / 8, MAX_BUDGET));
}

struct Kept {
  std::uint8_t* p;
  std::size_t capacity;
};

// The kept buffers, oldest first. A batch keeps a few per thread, so a scan is cheap.
class Keeper {
 public:
  // The smallest kept buffer of at least capacity bytes. A larger buffer costs no memory, since
  // it is resident already, and it is back before the next conversion needs it whole; a new
  // buffer beside it would raise the peak.
  Kept take(std::size_t capacity) noexcept {
    std::lock_guard lock(mutex_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->capacity >= capacity && (best == kept_.end() || it->capacity < best->capacity)) best = it;
    if (best == kept_.end()) return {nullptr, 0};
    const Kept k = *best;
    bytes_ -= k.capacity;
    kept_.erase(best);
    return k;
  }

  void give(std::uint8_t* p, std::size_t capacity) noexcept {
    {
      std::lock_guard lock(mutex_);
      try {
        if (capacity <= budget_) {
          kept_.push_back({p, capacity});
          bytes_ += capacity;
          p = nullptr;
        }
      } catch (...) {  // no room to note it: give it back instead
      }
    }
    if (p) unmap_buffer(p, capacity);
    shed(false);
  }

  void set_budget(std::size_t bytes) noexcept {
    {
      std::lock_guard lock(mutex_);
      budget_ = bytes;
    }
    shed(false);
  }

  void release_all() noexcept { shed(true); }

  std::size_t bytes() noexcept {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  std::size_t budget() noexcept {
    std::lock_guard lock(mutex_);
    return budget_;
  }

 private:
  // Gives back the oldest buffers until the rest fit in the budget (or, with all, none are
  // left), one at a time and unmapped outside the lock: threads that shed at once share the
  // work, and the others can take and give meanwhile.
  void shed(bool all) noexcept {
    for (;;) {
      Kept k{};
      {
        std::lock_guard lock(mutex_);
        if (kept_.empty() || (!all && bytes_ <= budget_)) return;
        k = kept_.front();
        kept_.erase(kept_.begin());
        bytes_ -= k.capacity;
      }
      unmap_buffer(k.p, k.capacity);
    }
  }

  std::mutex mutex_;
  std::vector<Kept> kept_;
  std::size_t bytes_ = 0;
  std::size_t budget_ = default_budget();
};

// Never destroyed: buffers may be given back from static destructors after it would be.
Keeper& keeper() noexcept {
  static Keeper* k = new Keeper;
  return *k;
}

}  // namespace

void BufferDeleter::operator()(std::uint8_t* p) const noexcept {
  if (!p) return;
  if (capacity_ < SMALL_BUFFER_BYTES) {
    delete[] p;
    return;
  }
  hide(p, capacity_);
  keeper().give(p, capacity_);
}

Buffer allocate_buffer(std::size_t bytes) noexcept {
  if (bytes == 0) return Buffer(nullptr, BufferDeleter(0));
  if (bytes < SMALL_BUFFER_BYTES) return Buffer(new (std::nothrow) std::uint8_t[bytes], BufferDeleter(bytes));
  const std::size_t capacity = capacity_for(bytes);
  if (capacity == 0) return Buffer(nullptr, BufferDeleter(0));
  Kept k = keeper().take(capacity);
  if (!k.p) k = {map_buffer(capacity), capacity};
  if (!k.p) return Buffer(nullptr, BufferDeleter(0));
  hide(k.p, k.capacity);
  show(k.p, bytes);
  return Buffer(k.p, BufferDeleter(k.capacity));
}

void touch_pages(std::uint8_t* p, std::size_t n) noexcept {
  volatile std::uint8_t* v = p;
  for (std::size_t i = 0; i < n; i += 4096) v[i] = 0;
}

void release_kept_buffers() noexcept { keeper().release_all(); }

std::size_t kept_buffer_bytes() noexcept { return keeper().bytes(); }

std::size_t kept_buffer_budget() noexcept { return keeper().budget(); }

void set_kept_buffer_budget(std::size_t bytes) noexcept { keeper().set_budget(bytes); }

}  // namespace conv
