/*
 * Sends a payload through a query built for that one call, or fails early without a session.
 */
#include "bus/caller.hpp"

#include "bus/query.hpp"

namespace bus::caller {

core::rt::Task<core::Result<std::string, ZenohError>> Caller::call(std::string payload) const {
  if (!session) co_return core::Err{ZenohError::NotConnected()};
  query::Query query(name, session);
  co_return co_await query.query(std::move(payload));
}

}  // namespace bus::caller
