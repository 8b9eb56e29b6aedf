// The cell storage of the virtual screen (screen_state.h): cells of eight
// bytes in one arena, rows as spans of it.
//
// - A cell is a code point and an index into the screen's `sgrs`, the spans
//   of its `sgrPool` that hold the SGR strings (index 0: none). SGR sequences
//   are copied once into the pool; the pending ones (`currentSGR`) are always
//   its tail, so a string of several sequences is one span.
// - All cells live in one arena. A row is a span of it with a capacity; the
//   row at the arena's end grows in place, any other row moves to the end
//   with doubled capacity when it outgrows its span. Output written top to
//   bottom therefore never moves a row.
// - Rows that scrolled into the history no longer change: the screen keeps
//   them as their rendering only, drops them from the front of its row list
//   (which goes on counting them, so that rows keep their numbers) and
//   compacts the arena over the cells they held (which goes on counting
//   them in used(), the count the screen's bounds are kept by).
//
// Thread safety: belongs to the screen that holds it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace textproc {

struct screenCell {
  char32_t ch;
  std::uint32_t sgr;  // index into sgrs; 0: no SGR
};

constexpr screenCell blankCell{U' ', 0};

struct screenRow {
  std::size_t start = 0;  // first cell in the arena
  std::size_t len = 0;    // cells in use
  std::size_t cap = 0;    // cells reserved from start
  bool plain = true;      // every cell so far: ASCII 0x01-0x7F, no SGR
};

// The cells of all rows. Unlike a vector it leaves new cells unset: every
// cell is written before it is read.
class cellArena {
 public:
  // The cells in the arena's memory now.
  std::size_t size() const { return size_; }
  // The cells written since the arena was cleared, those compacted away
  // included.
  std::size_t used() const { return size_ + dropped_; }
  screenCell* data() { return cells_.get(); }
  const screenCell* data() const { return cells_.get(); }
  // The most cells in use since the memory was allocated: the part of it
  // that has been touched.
  std::size_t highWater() const { return highWater_; }
  void clear() { size_ = dropped_ = 0; }
  void release() {
    cells_.reset();
    size_ = cap_ = highWater_ = dropped_ = 0;
  }
  // The cells in use were moved down into the first n.
  void compactedTo(std::size_t n) {
    dropped_ += size_ - n;
    size_ = n;
  }

  void reserve(std::size_t n) {
    if (n <= cap_) return;
    std::unique_ptr<screenCell[]> bigger(new screenCell[n]);
    if (size_ > 0) std::memcpy(bigger.get(), cells_.get(), size_ * sizeof(screenCell));
    cells_ = std::move(bigger);
    cap_ = n;
  }

  // The cells of other, in memory of this arena's own.
  void assign(const cellArena& other) {
    if (other.size_ > cap_) {
      cells_.reset(new screenCell[other.size_]);  // NOLINT(modernize-make-unique): memcpy fills it
      cap_ = other.size_;
    }
    if (other.size_ > 0) std::memcpy(cells_.get(), other.cells_.get(), other.size_ * sizeof(screenCell));
    size_ = other.size_;
    dropped_ = other.dropped_;
    highWater_ = std::max(highWater_, size_);
  }

  void growTo(std::size_t n) {
    if (n > cap_) reserve(std::max(n, 2 * cap_));
    size_ = n;
    highWater_ = std::max(highWater_, n);
  }

 private:
  std::unique_ptr<screenCell[]> cells_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  std::size_t highWater_ = 0;
  std::size_t dropped_ = 0;
};

// The rows of a screen, numbered from the first row since the screen was
// cleared; the first dropped() of them are gone (see dropFront).
class rowList {
 public:
  using iterator = std::vector<screenRow>::iterator;

  std::size_t size() const { return dropped_ + rows_.size(); }
  std::size_t dropped() const { return dropped_; }
  screenRow& operator[](std::size_t r) { return rows_[r - dropped_]; }
  const screenRow& operator[](std::size_t r) const { return rows_[r - dropped_]; }
  // The place of row r, which is not dropped.
  iterator at(std::size_t r) { return rows_.begin() + static_cast<std::ptrdiff_t>(r - dropped_); }
  void push_back(const screenRow& row) { rows_.push_back(row); }
  void resize(std::size_t n, const screenRow& fill = {}) { rows_.resize(n - dropped_, fill); }
  void insert(iterator at, std::size_t n, const screenRow& row) { rows_.insert(at, n, row); }
  void erase(iterator from, iterator to) { rows_.erase(from, to); }
  void clear() {
    rows_.clear();
    dropped_ = 0;
  }
  // Lets go of the rows before row r.
  void dropFront(std::size_t r) {
    rows_.erase(rows_.begin(), at(r));
    dropped_ = r;
  }
  // The rows not dropped.
  std::vector<screenRow>& kept() { return rows_; }
  std::size_t capacity() const { return rows_.capacity(); }
  void release() {
    std::vector<screenRow>().swap(rows_);
    dropped_ = 0;
  }

 private:
  std::vector<screenRow> rows_;
  std::size_t dropped_ = 0;
};

struct span {
  std::size_t off = 0;
  std::size_t len = 0;
};

}  // namespace textproc
