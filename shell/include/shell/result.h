// A small expected-style result type: every fallible operation in this code
// base returns one of these instead of throwing across a module boundary.
//
// `Result<T, E>` holds either a value or an error. `Result<void, E>` holds
// success or an error. Errors are scoped enums or small records per module.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace shell {

template <typename E>
struct Err {
  E error;
};

template <typename E>
Err(E) -> Err<E>;

// Builds the error side of any Result whose error type E can be made from `e`.
template <typename E>
[[nodiscard]] Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : state_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  // By value, so that `for (auto& x : f().value())` never dangles.
  T value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : error_(E(std::move(e.error))), failed_(true) {}  // NOLINT

  [[nodiscard]] bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const {
    assert(failed_);
    return error_;
  }

 private:
  E error_{};
  bool failed_ = false;
};

// Marks a result whose failure the caller deliberately ignores, so a reader
// sees that dropping it was meant.
template <typename R>
void drop(R&& /*result*/) {}

}  // namespace shell
