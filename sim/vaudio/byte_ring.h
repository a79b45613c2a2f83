// A byte queue of fixed room: the stream paths never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vaudio {

class ByteRing {
 public:
  explicit ByteRing(size_t room) : data_(room) {}
  size_t size() const { return size_; }
  size_t room() const { return data_.size() - size_; }
  size_t capacity() const { return data_.size(); }
  void clear() { head_ = size_ = 0; }
  // Appends at most room() bytes; returns how many were kept.
  size_t push(const uint8_t* src, size_t n) {
    if (n > room()) n = room();
    size_t tail = (head_ + size_) % data_.size();
    size_t first = n < data_.size() - tail ? n : data_.size() - tail;
    if (src) {
      std::memcpy(&data_[tail], src, first);
      std::memcpy(&data_[0], src + first, n - first);
    } else {
      std::memset(&data_[tail], 0, first);
      std::memset(&data_[0], 0, n - first);
    }
    size_ += n;
    return n;
  }
  // Appends all n bytes (null: silence), dropping the oldest to make room; returns the bytes dropped.
  size_t push_over(const uint8_t* src, size_t n) {
    size_t dropped = 0;
    if (n > room()) {
      dropped = n - room();
      if (dropped > size_) dropped = size_;
      pop(nullptr, dropped);
    }
    push(src, n);
    return dropped;
  }
  // Takes at most n bytes (into dst unless null); returns how many.
  size_t pop(uint8_t* dst, size_t n) {
    if (n > size_) n = size_;
    size_t first = n < data_.size() - head_ ? n : data_.size() - head_;
    if (dst) {
      std::memcpy(dst, &data_[head_], first);
      std::memcpy(dst + first, &data_[0], n - first);
    }
    head_ = (head_ + n) % data_.size();
    size_ -= n;
    return n;
  }

 private:
  std::vector<uint8_t> data_;
  size_t head_ = 0, size_ = 0;
};

}  // namespace vaudio
