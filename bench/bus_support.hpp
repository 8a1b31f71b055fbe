// Helpers of the bus benchmarks: running tasks from main, two sessions linked
// over tcp on 127.0.0.1, unique keys and encoded payloads.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bus/bus.hpp"
#include "core/runtime.hpp"
#include "cpp/loopback.hpp"
#include "cpp/task_run.hpp"

namespace bench_bus {

using bus::codec::Bytes;
using bus::session::SessionHandle;

using loopback::free_port;
using task_run::as_optional;
using task_run::run;

inline std::string loopback_config(std::optional<int> listen, std::optional<int> connect) {
  nlohmann::json c;
  c["mode"] = "peer";
  c["scouting"]["multicast"]["enabled"] = false;
  auto ep = [](int p) { return "tcp/127.0.0.1:" + std::to_string(p); };
  c["listen"]["endpoints"] = listen ? nlohmann::json::array({ep(*listen)}) : nlohmann::json::array();
  c["connect"]["endpoints"] = connect ? nlohmann::json::array({ep(*connect)}) : nlohmann::json::array();
  return c.dump();
}

// Members are initialised in declaration order, and that order matters: the port is chosen first,
// a then listens on it, and b connects to it last.
struct SessionPair {
  int port = free_port();
  SessionHandle a = core::rt::block_on(bus::session::open_session(loopback_config(port, std::nullopt)));
  SessionHandle b = core::rt::block_on(bus::session::open_session(loopback_config(std::nullopt, port)));
};

// The process id separates benchmarks running at the same time and the counter separates calls, as
// in tvko/bench/1234/0/plain.
inline std::string unique_key(const std::string& name) {
  static int n = 0;  // one thread names keys
  return "tvko/bench/" + std::to_string(::getpid()) + "/" + std::to_string(n++) + "/" + name;
}

inline Bytes encoded(std::string_view text) { return bus::codec::Codec::encode(text).value(); }

}  // namespace bench_bus
