// Result<T>: the value of a fallible operation or the English error text that explains why
// it failed. No exception crosses a module boundary; errors travel as these values.
// Plain value type: copyable when T is, safe to move between threads.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvaine::base {

// The error side of a Result: one full sentence, or "could not <verb> <thing>: <inner>".
struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(state_).message;
  }
  Error take_error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return error_;
  }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

// "could not <what>: <inner>" — the outer layer names its action and keeps the inner text.
inline Error context_error(std::string_view what, std::string_view inner) {
  std::string message = "could not ";
  message.append(what);
  message.append(": ");
  message.append(inner);
  return Error{std::move(message)};
}

// "<prefix><inner>" for outer layers whose prefix is not of the "could not" form.
inline Error prefix_error(std::string_view prefix, std::string_view inner) {
  std::string message(prefix);
  message.append(inner);
  return Error{std::move(message)};
}

// Returns the result unchanged on success; on failure, its error wrapped as
// "could not <what>: <inner>".
template <class T>
Result<T> with_context(Result<T> result, std::string_view what) {
  if (result.ok()) return result;
  return context_error(what, result.error());
}

}  // namespace korvaine::base
