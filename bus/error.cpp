/*
 * Turns an error into one line of text; kinds that carry a text put it after a fixed prefix, and
 * the others ignore it.
 */
#include "bus/error.hpp"

namespace bus::error {

std::string ZenohError::display() const {
  switch (kind_) {
    case Kind::Session: return "Session error: " + text_;
    case Kind::Publisher: return "Publisher error: " + text_;
    case Kind::Subscriber: return "Subscriber error: " + text_;
    case Kind::Query: return "Query error: " + text_;
    case Kind::Serialization: return "Serialization error: " + text_;
    case Kind::NotConnected: return "Not connected";
    case Kind::AlreadyConnected: return "Already connected";
    case Kind::AlreadyStarted: return "Already started";
    case Kind::Timeout: return "Operation timed out";
  }
  // Every enumerator returns above, so this covers only values outside the enumeration.
  return {};
}

}  // namespace bus::error
