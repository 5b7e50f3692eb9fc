// Storage for secrets (passwords, tokens, keys, and the texts that carry
// them): wiped before the allocator gets it back, so that no freed block
// keeps a copy for whoever reads the heap or a core dump later.
#pragma once

#include <strings.h>

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

namespace ketctl::base {

// std::allocator that zeroes what it frees, and zeroes a string element
// before destroying it, so that a container of strings leaves nothing in
// the elements' own storage either (short strings live inside them).
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    explicit_bzero(static_cast<void*>(p), n * sizeof(T));
    ::operator delete(static_cast<void*>(p));
  }
  template <class U>
  void destroy(U* p) {
    if constexpr (std::is_same_v<U, std::string>) {
      p->resize(p->capacity());
      explicit_bzero(p->data(), p->size());
    }
    p->~U();
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A text whose every buffer is wiped as it goes, growth included.
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Appends more to s, moving to a larger buffer by hand when it is full so
// that the old one is wiped, not freed with its content.
void SecretAppend(std::string& s, std::string_view more);

// free(3) and realloc(3) that zero the block first, for libraries that take
// their allocator as functions (libcurl).
void WipingFree(void* p);
void* WipingRealloc(void* p, std::size_t n);

}  // namespace ketctl::base
