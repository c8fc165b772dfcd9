// The error of every connection, transport and listener operation, and the result type
// those operations return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace molvex::comm {

class CommError {
 public:
  enum class Kind : uint8_t { ChannelClosed = 0, Serialization = 1, Io = 2 };

  static CommError channel_closed() { return CommError(Kind::ChannelClosed, {}); }
  static CommError serialization(std::string text) { return CommError(Kind::Serialization, std::move(text)); }
  static CommError io(std::string text) { return CommError(Kind::Io, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  bool is_closed() const noexcept { return kind_ == Kind::ChannelClosed; }
  // The carried text (empty for ChannelClosed).
  const std::string& text() const noexcept { return text_; }

  // "channel closed", "serialization error: {}", "io error: {}".
  std::string display() const;
  // `ChannelClosed`, `Io("text")`; the alternate form puts the quoted text on its own line.
  std::string debug(bool alternate = false) const;

  friend bool operator==(const CommError&, const CommError&) = default;

 private:
  CommError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// A value or a CommError.
template <class T>
class [[nodiscard]] CommResult {
 public:
  // Holds ChannelClosed: there is no value yet (async plumbing needs a default state).
  CommResult() : v_(std::in_place_index<1>, CommError::channel_closed()) {}
  CommResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  CommResult(CommError err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const CommError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, CommError> v_;
};

template <>
class [[nodiscard]] CommResult<void> {
 public:
  CommResult() = default;
  CommResult(CommError err) : err_(std::move(err)) {}
  bool ok() const noexcept { return !err_; }
  explicit operator bool() const noexcept { return ok(); }
  const CommError& error() const { return *err_; }

 private:
  std::optional<CommError> err_;
};

}  // namespace molvex::comm

template <>
struct fmt::formatter<molvex::comm::CommError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const molvex::comm::CommError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
