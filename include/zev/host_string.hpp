// Owning text whose storage lives on the host's heap, so that either side of the host-module
// boundary can release what the other made (the hyperparameter text, error messages).
// The storage holds exactly capacity() bytes, with no terminating NUL.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "zev/heap.hpp"

namespace zev {

class HostString {
 public:
  HostString() = default;
  explicit HostString(std::string_view text, std::size_t capacity = 0) {
    capacity_ = capacity > text.size() ? capacity : text.size();
    data_ = static_cast<char*>(heap::allocate(capacity_, 1));
    if (!text.empty()) std::memcpy(data_, text.data(), text.size());
    size_ = text.size();
  }
  HostString(const HostString& other) : HostString(other.view()) {}
  HostString(HostString&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  HostString& operator=(HostString other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~HostString() { heap::release(data_, capacity_, 1); }

  std::string_view view() const { return {data_, size_}; }
  std::string str() const { return std::string(view()); }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const HostString& a, std::string_view b) { return a.view() == b; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace zev
