// The server process's life seen from the system calls the client makes:
// which process groups it signals and when, and what a call costs on the
// normal path (no exception thrown, no signal-mask change per write). The
// probes wrap kill, pthread_sigmask and __cxa_throw for the whole binary and
// only count while a test watches.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "agent/mcp/client.hpp"
#include "agent/mcp/transport.hpp"
#include "mcp_support.hpp"

namespace probe {

std::atomic<bool> watching{false};
std::atomic<int> throws{0};
std::atomic<int> mask_changes{0};

struct Signal {
  pid_t target;
  bool leader_present;  // the target's leader still had an entry in /proc
};
std::mutex signals_mutex;
std::vector<Signal> signals;

std::vector<Signal> signals_sent() {
  std::lock_guard lock(signals_mutex);
  return signals;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace probe

extern "C" int kill(pid_t pid, int sig) noexcept {
  static auto next = probe::real<int (*)(pid_t, int)>("kill");
  if (probe::watching && sig != 0) {
    const pid_t leader = pid < 0 ? -pid : pid;
    const bool present = std::filesystem::exists("/proc/" + std::to_string(leader));
    std::lock_guard lock(probe::signals_mutex);
    probe::signals.push_back({pid, present});
  }
  return next(pid, sig);
}

extern "C" int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  static auto next = probe::real<int (*)(int, const sigset_t*, sigset_t*)>("pthread_sigmask");
  if (probe::watching && set != nullptr) ++probe::mask_changes;
  return next(how, set, old);
}

// Declared by the compiler itself with the type as a plain pointer.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static auto next = probe::real<Throw>("__cxa_throw");
  if (probe::watching) ++probe::throws;
  next(object, type, destroy);
  __builtin_unreachable();
}

namespace {

using agent::mcp::client::McpClient;
using core::json::Value;
using mcp_test::Fake;
using mcp_test::reply;
using mcp_test::run;

bool reaped(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(McpProcess, NormalCallsThrowNothingAndMaskSignalsOncePerThread) {
  Fake fake(Value{{"tools/call", {reply(R"({"content":[]})")}}});
  auto client = fake.spawn();
  ASSERT_TRUE(run(client->call("ping", std::nullopt)).ok());
  probe::throws = 0;
  probe::mask_changes = 0;
  probe::watching = true;
  constexpr int kCalls = 60;
  for (int i = 0; i < kCalls; ++i) {
    auto r = run(client->call_tool("x", Value::object()));
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  probe::watching = false;
  EXPECT_EQ(probe::throws.load(), 0);
  EXPECT_LE(probe::mask_changes.load(), static_cast<int>(core::rt::worker_count()));
}

TEST(McpProcess, NeverSignalsAServerAfterItIsReaped) {
  Fake fake(Value{{"tools/call", {"!exit 3"}}});
  auto client = fake.spawn();
  const pid_t pid = fake.pid();
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(run(client->call_tool("x", Value::object())).ok());
  // Someone else in the host reaps it (a wait of its own, or SIGCHLD ignored);
  // its id may now go to any new process.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(reaped(pid));
  probe::signals.clear();
  probe::watching = true;
  client.reset();
  probe::watching = false;
  for (const auto& s : probe::signals_sent()) {
    EXPECT_NE(s.target, -pid);
    EXPECT_NE(s.target, pid);
  }
}

TEST(McpProcess, StopAllServersKillsAndReapsEveryServer) {
  Fake a(Value{{"tools/call", {"!sleep 30"}}});
  Fake b;
  auto ca = a.spawn();
  auto cb = b.spawn();
  const pid_t pa = a.pid();
  const pid_t pb = b.pid();
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  auto pending = core::rt::spawn(mcp_test::as_optional(ca->call_tool("x", Value::object())));
  ASSERT_EQ(a.recorded(1).size(), 1u);

  probe::signals.clear();
  probe::watching = true;
  agent::mcp::transport::stop_all_servers();
  const std::size_t sent_by_stop = probe::signals_sent().size();
  EXPECT_TRUE(reaped(pa));
  EXPECT_TRUE(reaped(pb));

  // The pending call ends; later calls fail at once.
  auto r = *run(pending.join()).get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Transport error: IO error: server process killed by signal 9");
  auto later = run(cb->call("ping", std::nullopt));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().display().rfind("Transport error: IO error: ", 0), 0u) << later.error().display();

  ca.reset();
  cb.reset();
  probe::watching = false;
  auto sent = probe::signals_sent();
  EXPECT_GE(sent_by_stop, 2u);
  EXPECT_EQ(sent.size(), sent_by_stop);  // nothing once they are reaped
  for (const auto& s : sent) EXPECT_TRUE(s.leader_present) << s.target;
}

}  // namespace
