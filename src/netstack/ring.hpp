// A fixed-capacity byte ring over one zero-filled block. A large block is mapped straight from
// the kernel, whose fresh zero pages are committed only when touched, so an idle connection with
// big rings costs little. (calloc cannot promise that: once the allocator has raised its mapping
// threshold, a large calloc comes from the heap and is zeroed, touching every page.) Released large
// blocks wait, cleared, in a small per-thread cache for the next ring of their size. Readers take
// the contiguous front; writers append at the back, or place bytes further back (out-of-order
// data) and later commit them once the gap before them is filled.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

namespace tarnel::netstack {

// Zero-filled blocks whose pages cost nothing until they are written.
inline constexpr std::size_t mapped_block_min = 64 * 1024;

namespace detail {

// Released mapped blocks, kept for the next ring of the same size so that a short connection
// costs no mmap and munmap and no fresh page faults. A block comes back zeroed: the part its ring
// wrote is cleared, up to clean_limit bytes by hand (pages that stay resident, at most clean_limit
// a block) and beyond that by handing the pages back to the kernel. At most `capacity` blocks are
// kept; the others are unmapped.
class BlockCache {
 public:
  static constexpr std::size_t capacity = 32;
  static constexpr std::size_t clean_limit = 16 * 1024;

  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() {
    for (std::size_t i = 0; i < count_; ++i) ::munmap(blocks_[i], sizes_[i]);
  }

  std::uint8_t* take(std::size_t size) {
    for (std::size_t i = count_; i > 0; --i) {
      if (sizes_[i - 1] != size) continue;
      std::uint8_t* block = blocks_[i - 1];
      --count_;
      blocks_[i - 1] = blocks_[count_];
      sizes_[i - 1] = sizes_[count_];
      return block;
    }
    return nullptr;
  }

  // `touched` is how many bytes from the block's start may have been written.
  void give(std::uint8_t* block, std::size_t size, std::size_t touched) {
    touched = std::min(touched, size);
    if (count_ == capacity) {
      ::munmap(block, size);
      return;
    }
    if (touched > clean_limit) {
      const std::size_t page = page_size();
      const std::size_t start = clean_limit / page * page;
      const std::size_t end = std::min(size, (touched + page - 1) / page * page);
      if (::madvise(block + start, end - start, MADV_DONTNEED) != 0) {
        ::munmap(block, size);
        return;
      }
      touched = start;
    }
    std::memset(block, 0, touched);
    blocks_[count_] = block;
    sizes_[count_] = size;
    ++count_;
  }

  std::size_t size() const { return count_; }

 private:
  static std::size_t page_size() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
  }

  std::uint8_t* blocks_[capacity] = {};
  std::size_t sizes_[capacity] = {};
  std::size_t count_ = 0;
};

inline BlockCache& block_cache() {
  thread_local BlockCache cache;
  return cache;
}

}  // namespace detail

inline std::uint8_t* allocate_zeroed(std::size_t size) {
  if (size < mapped_block_min) return static_cast<std::uint8_t*>(std::calloc(size, 1));
  if (std::uint8_t* cached = detail::block_cache().take(size)) return cached;
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(block);
}

// `touched`: how many bytes from the block's start may have been written since it was allocated.
inline void release_zeroed(std::uint8_t* block, std::size_t size, std::size_t touched) {
  if (block == nullptr) return;
  if (size < mapped_block_min) {
    std::free(block);
  } else {
    detail::block_cache().give(block, size, touched);
  }
}

class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : capacity_(capacity) {
    if (capacity_ == 0) return;
    data_ = allocate_zeroed(capacity_);
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ByteRing(ByteRing&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)),
        touched_(std::exchange(other.touched_, 0)) {}
  ByteRing& operator=(ByteRing&& other) noexcept {
    if (this != &other) {
      release_zeroed(data_, capacity_, touched_);
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
      touched_ = std::exchange(other.touched_, 0);
    }
    return *this;
  }
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;
  ~ByteRing() { release_zeroed(data_, capacity_, touched_); }

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t free_space() const { return capacity_ - size_; }

  // Up to `max` bytes from the front that lie in one run.
  std::span<const std::uint8_t> front(std::size_t max) const {
    std::size_t n = std::min({max, size_, capacity_ - head_});
    return {data_ + head_, n};
  }

  // `len` bytes starting `offset` bytes after the front, in up to two spans (the second is empty
  // unless the range wraps). The range must lie within size().
  std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> read_at(
      std::size_t offset, std::size_t len) const {
    if (len == 0) return {};
    std::size_t start = wrap(head_ + offset);
    std::size_t first = std::min(len, capacity_ - start);
    return {std::span<const std::uint8_t>{data_ + start, first},
            std::span<const std::uint8_t>{data_, len - first}};
  }

  void consume(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ = wrap(head_ + n);  // never rewound: bytes placed past the back keep their offsets
  }

  // Appends as much of `bytes` as fits; returns the count.
  std::size_t write(std::span<const std::uint8_t> bytes) {
    std::size_t n = write_at(0, bytes);
    size_ += n;
    return n;
  }

  // Copies `bytes` to `offset` bytes past the back without changing size(); what would not fit
  // within the capacity is cut off. Returns the count copied.
  std::size_t write_at(std::size_t offset, std::span<const std::uint8_t> bytes) {
    if (offset >= free_space()) return 0;
    std::size_t n = std::min(bytes.size(), free_space() - offset);
    if (n == 0) return 0;
    std::size_t start = wrap(head_ + size_ + offset);
    std::size_t first = std::min(n, capacity_ - start);
    std::memcpy(data_ + start, bytes.data(), first);
    if (n > first) std::memcpy(data_, bytes.data() + first, n - first);
    touched_ = std::max(touched_, n > first ? capacity_ : start + first);
    return n;
  }

  // Takes `n` bytes placed by write_at(0, ...) into the readable part.
  void commit(std::size_t n) { size_ += std::min(n, free_space()); }

  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  std::size_t wrap(std::size_t pos) const { return pos >= capacity_ ? pos - capacity_ : pos; }

  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t touched_ = 0;  // bytes from the block's start that may have been written
};

}  // namespace tarnel::netstack
