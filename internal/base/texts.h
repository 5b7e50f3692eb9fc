// A list of texts kept compact, for a route list of a million networks: a
// text that is an IPv4 network written the usual way ("10.0.0.0/8",
// "192.0.2.1") is held as its address and prefix, 5 bytes; any other text
// (a range, IPv6, a name, junk) as its length and bytes. Every text reads
// back exactly as it was given. The records sit back to back in blocks of
// 64 KiB that are filled and never moved, so a list that grows never holds
// its old and its grown storage at once, and costs no more than its
// records and a block's room.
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
  // The texts in order. A text read through an iterator stays valid until
  // that iterator moves on or goes, and while the list is not changed.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    const_iterator(const const_iterator& o) { *this = o; }
    const_iterator& operator=(const const_iterator& o);
    std::string_view operator*() const { return text_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class PackedTexts;
    const_iterator(const PackedTexts* list, std::size_t i);
    void decode();

    const PackedTexts* list_ = nullptr;
    std::size_t i_ = 0;      // index of the text
    std::size_t block_ = 0;  // where its record is
    std::size_t at_ = 0;
    std::size_t next_ = 0;  // where the next record starts in the block
    std::string_view text_;
    char buf_[20] = {};  // a network's text, written out
  };

  PackedTexts() = default;
  // Implicit, so that a list written out or held as strings passes as one.
  PackedTexts(std::initializer_list<std::string_view> texts);
  PackedTexts(const std::vector<std::string>& texts);  // NOLINT(google-explicit-constructor)

  // A hint only: records go into fixed blocks, which are never copied.
  void reserve(std::size_t count, std::size_t bytes);
  void push_back(std::string_view text);
  void clear();

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

  // The bytes the records take, their blocks' unused room aside.
  std::size_t record_bytes() const;

  bool operator==(const PackedTexts& o) const;
  bool operator==(const std::vector<std::string>& o) const;

 private:
  std::vector<std::vector<char>> blocks_;
  std::size_t count_ = 0;
};

}  // namespace ketctl::base
