// Shared helpers of the bus tests: sessions on loopback, the scripted Python
// peer, and waits that are always bounded.
#pragma once

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bus/bus.hpp"
#include "core/runtime.hpp"
#include "cpp/loopback.hpp"
#include "cpp/task_run.hpp"

extern char** environ;

namespace bus_test {

using namespace std::chrono_literals;
using bus::codec::Bytes;
using bus::session::SessionHandle;

using loopback::free_port;
using task_run::as_optional;
using task_run::run;

inline std::string endpoint(int port) { return "tcp/127.0.0.1:" + std::to_string(port); }

// A peer configuration on loopback without multicast scouting.
inline std::string loopback_config(std::optional<int> listen, std::vector<int> connect = {}) {
  nlohmann::json c;
  c["mode"] = "peer";
  c["scouting"]["multicast"]["enabled"] = false;
  c["listen"]["endpoints"] = listen ? nlohmann::json::array({endpoint(*listen)}) : nlohmann::json::array();
  nlohmann::json eps = nlohmann::json::array();
  for (int p : connect) eps.push_back(endpoint(p));
  c["connect"]["endpoints"] = eps;
  return c.dump();
}

inline SessionHandle open_loopback(std::optional<int> listen, std::vector<int> connect = {}) {
  return run(bus::session::open_session(loopback_config(listen, std::move(connect))));
}

// A unique key prefix per test, so tests never hear each other.
inline std::string unique_key(const std::string& name) {
  static std::atomic<int> n{0};
  return "tvko/test/" + std::to_string(::getpid()) + "/" + std::to_string(n++) + "/" + name;
}

inline std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline std::string hex(std::string_view text) { return hex(Bytes(text.begin(), text.end())); }

inline Bytes from_hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes encoded(std::string_view text) { return bus::codec::Codec::encode(text).value(); }

// Two sessions linked over tcp on 127.0.0.1: `a` listens, `b` connects.
// Publish and query from `b` toward what `a` declares (see sync_subscriber).
struct SessionPair {
  int port = free_port();
  SessionHandle a = open_loopback(port);
  SessionHandle b = open_loopback(std::nullopt, {port});
};

// Publishes probes from `from` until `sub` hears one, then reads up to a
// final marker so the subscriber's queue is empty afterwards. Sound when
// `from` connected to `sub`'s session (once open, it has read what that
// session held): a session that listens sends a new peer everything until it
// has read that, so a probe may arrive before it knows `sub`, and what
// follows is dropped until it does.
inline void sync_subscriber(const SessionHandle& from, bus::subscriber::Subscriber& sub) {
  bus::publisher::Publisher pub{sub.key, from};
  bool heard = false;
  for (int i = 0; i < 200 && !heard; ++i) {
    ASSERT_TRUE(run(pub.publish("probe")).ok());
    auto got = run(sub.recv_with_timeout(50ms));
    heard = got == std::optional<std::string>("probe");
  }
  ASSERT_TRUE(heard) << "the subscription never reached the publishing session";
  ASSERT_TRUE(run(pub.publish("sync-end")).ok());
  for (int i = 0; i < 400; ++i) {
    auto got = run(sub.recv_with_timeout(5s));
    ASSERT_TRUE(got.has_value());
    if (*got == "sync-end") return;
  }
  FAIL() << "sync marker never arrived";
}

// Queries `key` from `session` until some replier answers, with a reply or
// an error reply (bounded).
inline void wait_for_queryable(const SessionHandle& session, const std::string& key,
                               const std::string& probe = "probe") {
  for (int i = 0; i < 100; ++i) {
    auto q = bus::zenoh::get(*session, key, encoded(probe), 2000);
    ASSERT_TRUE(q.ok());
    int n = 0;
    while (run(q.value()->pop())) ++n;
    if (n > 0) return;
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "no queryable answered on " << key;
}

// Waits until `queryable` (declared, not yet served) is known to `session`:
// probes until one of them reaches the queryable's queue (bounded). The probe
// that arrived is taken off the queue and released.
inline void wait_until_held(const SessionHandle& session, bus::queryable::QueryableWrapper& queryable) {
  ASSERT_TRUE(queryable.queryable) << "declare the queryable first";
  for (int i = 0; i < 100; ++i) {
    auto q = bus::zenoh::get(*session, queryable.key, encoded("hold-probe"), 10000);
    ASSERT_TRUE(q.ok());
    auto arrived = run(core::rt::timeout(200ms, queryable.queryable->next()));
    if (arrived && *arrived) {
      std::optional<bus::zenoh::IncomingQuery> probe = std::move(*arrived);
      probe.reset();  // finishes the probe for the querier
      while (run(q.value()->pop())) {
      }
      return;
    }
    while (run(q.value()->pop())) {
    }
  }
  FAIL() << "no probe reached the queryable on " << queryable.key;
}

inline std::string python_exe() {
  if (const char* p = std::getenv("TVKO_PYTHON")) return p;
  if (const char* v = std::getenv("TVKO_VENV")) return std::string(v) + "/bin/python";
  if (const char* h = std::getenv("HOME")) {
    std::string venv = std::string(h) + "/.cache/tvko/venv/bin/python";
    if (::access(venv.c_str(), X_OK) == 0) return venv;
  }
  return "python3";
}

inline std::string fixture(const std::string& name) {
  if (const char* f = std::getenv("TVKO_FIXTURES")) return std::string(f) + "/" + name;
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../../fixtures/" + name;
}

// The scripted Python peer (tests/fixtures/zenoh_peer.py) as a child process:
// JSON commands on its stdin, JSON events on its stdout.
class PythonPeer {
 public:
  explicit PythonPeer(const std::string& config) {
    ::signal(SIGPIPE, SIG_IGN);  // a peer that died must fail the test, not kill it
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string exe = python_exe(), script = fixture("zenoh_peer.py");
    std::vector<char*> argv{exe.data(), script.data(), const_cast<char*>(config.c_str()), nullptr};
    if (posix_spawnp(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + exe);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    auto ready = next(30s);
    if (!ready || (*ready)["ev"] != "ready") throw std::runtime_error("python peer did not start");
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;
  ~PythonPeer() {
    send({{"op", "exit"}});
    ::close(to_);
    for (int i = 0; i < 100; ++i) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ::close(from_);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(from_);
  }

  void send(const nlohmann::json& cmd) {
    std::string line = cmd.dump() + "\n";
    (void)!::write(to_, line.data(), line.size());
  }

  // The next event, or nullopt after `wait`.
  std::optional<nlohmann::json> next(std::chrono::milliseconds wait = 15s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        auto line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return nlohmann::json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      auto n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Sends a command and returns its answer, passing over notifications of
  // samples and queries that were still pending.
  nlohmann::json call(const nlohmann::json& cmd, std::chrono::milliseconds wait = 20s) {
    send(cmd);
    for (;;) {
      auto ev = next(wait);
      if (!ev) throw std::runtime_error("python peer gave no answer to " + cmd.dump());
      if ((*ev)["ev"] != "query" && (*ev)["ev"] != "sample") return *ev;
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// Whether this process runs in a private network namespace: loopback up and
// no other interface up (a fresh namespace may list tunnel devices, down).
inline bool private_network_namespace() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return false;
  bool lo_up = false, other_up = false;
  for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) {
      lo_up = true;
    } else {
      other_up = true;
    }
  }
  ::freeifaddrs(all);
  return lo_up && !other_up;
}

}  // namespace bus_test
