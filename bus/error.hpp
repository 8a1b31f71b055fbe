// The error of every bus operation.
#pragma once

#include <string>

namespace bus::error {

// New values come from the static functions, which pair a kind with its text or, for the last
// four, with an empty one.
class ZenohError {
 public:
  enum class Kind {
    Session,
    Publisher,
    Subscriber,
    Query,
    Serialization,
    NotConnected,
    AlreadyConnected,
    AlreadyStarted,
    Timeout,
  };

  // Shares its name with an enumerator; Kind is a scoped enumeration, so the two don't clash and
  // Kind::Session still means the enumerator.
  static ZenohError Session(std::string text) { return {Kind::Session, std::move(text)}; }
  static ZenohError Publisher(std::string text) { return {Kind::Publisher, std::move(text)}; }
  static ZenohError Subscriber(std::string text) { return {Kind::Subscriber, std::move(text)}; }
  static ZenohError Query(std::string text) { return {Kind::Query, std::move(text)}; }
  static ZenohError Serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static ZenohError NotConnected() { return {Kind::NotConnected, {}}; }
  static ZenohError AlreadyConnected() { return {Kind::AlreadyConnected, {}}; }
  static ZenohError AlreadyStarted() { return {Kind::AlreadyStarted, {}}; }
  static ZenohError Timeout() { return {Kind::Timeout, {}}; }

  Kind kind() const { return kind_; }
  // The carried text (empty for the kinds without one).
  const std::string& text() const { return text_; }
  // "Session error: x", ..., "Not connected", "Operation timed out".
  std::string display() const;

  // Compares kind and text, so Query("a") and Query("b") differ, while two Timeout() values are
  // equal.
  bool operator==(const ZenohError&) const = default;

 private:
  // Must stay non-explicit, since the static functions return braced lists that convert through
  // it.
  ZenohError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace bus::error
