// The value-or-error type under Result (error.h): std::expected where the
// standard library provides it, else a small stand-in with the members the
// code uses. libstdc++ 12 offers std::expected only to compilers with
// C++20's conditionally trivial special members, which Clang 14 (the
// thread-safety build's compiler) does not have.
#pragma once

#if __has_include(<expected>)
#include <expected>
#endif

#if defined(__cpp_lib_expected)

namespace ketctl::base {
// With std::expected at hand both names are plain aliases, so code using them has to stay within
// the members that the fallback below also offers.
template <typename T, typename E>
using Expected = std::expected<T, E>;
template <typename E>
using Unexpected = std::unexpected<E>;
}  // namespace ketctl::base

#else

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ketctl::base {

// Marks its content as an error, so that Expected's constructors can tell it from a value even
// where T could be built from an E.
template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

template <typename T, typename E>
class Expected {
  // Limits the forwarding constructor to real values. Without the exclusions it could win over the
  // copy constructor for a non-const Expected, or swallow an Unexpected, whenever T is
  // constructible from them.
  template <typename U>
  static constexpr bool kFromValue =
      std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
      !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>;

 public:
  using value_type = T;
  using error_type = E;

  // Default construction holds a value-initialized T, not an error. Choosing the alternative by
  // index keeps this working when T and E are the same type.
  Expected() : v_(std::in_place_index<0>) {}
  template <typename U = T>
    requires kFromValue<U>
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // G may differ from E as long as E can be built from it, such as a string literal for a string.
  template <typename G>
  Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <typename G>
  Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // As std::expected's, value() throws when there is none (here
  // std::bad_variant_access); operator* and -> assume one.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // get_if yields null when an error is held, so has_value() must be checked first; nothing throws
  // here.
  T& operator*() & { return *std::get_if<0>(&v_); }
  const T& operator*() const& { return *std::get_if<0>(&v_); }
  T&& operator*() && { return std::move(*std::get_if<0>(&v_)); }
  T* operator->() { return std::get_if<0>(&v_); }
  const T* operator->() const { return std::get_if<0>(&v_); }
  template <typename U>
  T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  template <typename U>
  T value_or(U&& other) && {
    // Moves the value out; the object still reports has_value() afterwards, with a moved-from T
    // inside.
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other));
  }

  // Requires !has_value(): with a value held, get_if<1> is null.
  E& error() & { return *std::get_if<1>(&v_); }
  const E& error() const& { return *std::get_if<1>(&v_); }
  E&& error() && { return std::move(*std::get_if<1>(&v_)); }

 private:
  // Index 0 is the value and 1 the error; has_value() and the accessors rely on this order.
  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is stored as the absence of an error, and a
// default-constructed object is a success.
template <typename E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <typename G>
  Expected(const Unexpected<G>& u) : e_(u.error()) {}
  template <typename G>
  Expected(Unexpected<G>&& u) : e_(std::move(u).error()) {}

  bool has_value() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (e_) throw std::bad_variant_access();
  }
  // Does nothing even when an error is held; value() is the one that throws.
  void operator*() const noexcept {}

  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace ketctl::base

#endif
