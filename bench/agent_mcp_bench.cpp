// The MCP round trip in C++: sequential tools/call requests from McpClient to
// the C echo server (which answers at once), p50 and p99 beside the target,
// and as the floor the same line exchanged by hand over blocking pipes from
// one thread with the same server. Between the two, the same exchange with
// no MCP code at all, waiting for the reply the way the runtime's tasks must
// (in its event loop, never blocking a worker): what the runtime alone
// costs over the floor.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/mcp/client.hpp"
#include "core/runtime.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;
namespace rt = core::rt;
using agent::mcp::client::McpClient;

constexpr int kWarmup = 2000;
constexpr int kCalls = 20000;
constexpr double kTargetP50 = 20.0;  // us
constexpr double kTargetRatio = 1.5;  // client p50 against the floor's

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "mcp bench: %s\n", what.c_str());
  std::exit(1);
}

rt::Task<std::vector<double>> client_round_trips(std::string server) {
  auto spawned = co_await McpClient::spawn(server, {});
  if (!spawned.ok()) fail(spawned.error().display());
  auto client = std::move(spawned).value();
  auto caps = co_await client->initialize();
  if (!caps.ok()) fail(caps.error().display());
  std::vector<double> samples;
  samples.reserve(kCalls);
  const std::string tool = "echo";
  const core::json::Value arguments = {{"message", std::string("ping")}};
  for (int i = 0; i < kWarmup + kCalls; ++i) {
    const auto start = Clock::now();
    auto result = co_await client->call_tool(tool, arguments);
    const double us = Micros(Clock::now() - start).count();
    if (!result.ok()) fail(result.error().display());
    if (i >= kWarmup) samples.push_back(us);
  }
  co_return samples;
}

struct Server {
  pid_t pid = -1;
  int to = -1;    // its standard input
  int from = -1;  // its standard output
};

Server start_server(const std::string& server) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(server.c_str()), nullptr};
  Server s;
  if (::posix_spawn(&s.pid, server.c_str(), &actions, nullptr, argv, environ) != 0) fail("spawn " + server);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  s.to = in[1];
  s.from = out[0];
  return s;
}

void stop_server(Server& s) {
  ::close(s.to);
  if (s.from >= 0) ::close(s.from);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
}

const std::string kLine =
    R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"ping"},"name":"echo"}})"
    "\n";

// One line written and one line read per round trip, blocking, one thread.
std::vector<double> pipe_round_trips(const std::string& server) {
  Server s = start_server(server);
  std::vector<double> samples;
  samples.reserve(kCalls);
  std::string reply;
  char buf[8192];
  for (int i = 0; i < kWarmup + kCalls; ++i) {
    const auto start = Clock::now();
    if (::write(s.to, kLine.data(), kLine.size()) != static_cast<ssize_t>(kLine.size())) fail("write");
    reply.clear();
    while (reply.empty() || reply.back() != '\n') {
      ssize_t n = ::read(s.from, buf, sizeof buf);
      if (n <= 0) fail("read");
      reply.append(buf, static_cast<std::size_t>(n));
    }
    const double us = Micros(Clock::now() - start).count();
    if (i >= kWarmup) samples.push_back(us);
  }
  stop_server(s);
  return samples;
}

// The same exchange from a runtime task: the reply is read at once when it
// is there, else waited for in the runtime's reactor, as McpClient does.
rt::Task<std::vector<double>> event_loop_round_trips(std::string server) {
  namespace asio = boost::asio;
  Server s = start_server(server);
  if (::fcntl(s.from, F_SETFL, ::fcntl(s.from, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl");
  asio::posix::stream_descriptor from(rt::io(), s.from);
  std::vector<double> samples;
  samples.reserve(kCalls);
  std::string reply;
  char buf[8192];
  for (int i = 0; i < kWarmup + kCalls; ++i) {
    const auto start = Clock::now();
    if (::write(s.to, kLine.data(), kLine.size()) != static_cast<ssize_t>(kLine.size())) fail("write");
    reply.clear();
    while (reply.empty() || reply.back() != '\n') {
      ssize_t n = ::read(s.from, buf, sizeof buf);
      if (n < 0 && errno == EAGAIN) {
        auto [ec, got] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) fail("read: " + ec.message());
        n = static_cast<ssize_t>(got);
      }
      if (n <= 0) fail("read");
      reply.append(buf, static_cast<std::size_t>(n));
    }
    const double us = Micros(Clock::now() - start).count();
    if (i >= kWarmup) samples.push_back(us);
  }
  s.from = from.release();
  stop_server(s);
  co_return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string server = argc > 1 ? argv[1] : TVKO_MCP_ECHO_SERVER;
  auto client = rt::block_on(client_round_trips(server));
  auto event_loop = rt::block_on(event_loop_round_trips(server));
  auto floor = pipe_round_trips(server);
  const double p50 = percentile(client, 0.5), p99 = percentile(client, 0.99);
  const double e50 = percentile(event_loop, 0.5), e99 = percentile(event_loop, 0.99);
  const double f50 = percentile(floor, 0.5), f99 = percentile(floor, 0.99);
  std::printf("workers: %zu, %d sequential calls after %d warm-up calls\n", rt::worker_count(), kCalls, kWarmup);
  std::printf("McpClient::call_tool round trip: p50 %7.2f us  p99 %7.2f us\n", p50, p99);
  std::printf("same line from a runtime task, no MCP code: p50 %7.2f us  p99 %7.2f us\n", e50, e99);
  std::printf("blocking pipe round trip (floor): p50 %7.2f us  p99 %7.2f us\n", f50, f99);
  std::printf("ratio p50 client/floor: %.2f (target <= %.1f: %s)\n", p50 / f50, kTargetRatio,
              p50 / f50 <= kTargetRatio ? "met" : "NOT met");
  std::printf("ratio p50 runtime task without MCP code/floor: %.2f\n", e50 / f50);
  std::printf("target p50 <= %.0f us: %s\n", kTargetP50, p50 <= kTargetP50 ? "met" : "NOT met");
  return 0;
}
