// A list of texts kept back to back in one buffer, with the end of each:
// a long list of short texts (a route list of a million networks) costs
// their bytes and four more each, where a vector of strings costs 32 each
// and a block of its own for every text longer than 15 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace ketctl::base {

class PackedTexts {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class PackedTexts;
    const_iterator(const PackedTexts* list, std::size_t i) : list_(list), i_(i) {}
    const PackedTexts* list_ = nullptr;
    std::size_t i_ = 0;
  };

  PackedTexts() = default;
  // Implicit, so that a list written out or held as strings passes as one.
  PackedTexts(std::initializer_list<std::string_view> texts);
  PackedTexts(const std::vector<std::string>& texts);  // NOLINT(google-explicit-constructor)

  // Room for count texts of bytes in all: a list filled to what was
  // reserved is never copied into larger storage.
  void reserve(std::size_t count, std::size_t bytes);
  void push_back(std::string_view text);
  void clear();

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  bool operator==(const PackedTexts& o) const = default;
  bool operator==(const std::vector<std::string>& o) const;

 private:
  std::string bytes_;
  std::vector<std::uint32_t> ends_;
};

}  // namespace ketctl::base
