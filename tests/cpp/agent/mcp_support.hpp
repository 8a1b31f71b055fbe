// Helpers for the MCP client tests: fixture paths, peer processes on
// loopback, and running client operations to completion.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/mcp/client.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "cpp/loopback.hpp"
#include "cpp/proc_stat.hpp"
#include "cpp/task_run.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace mcp_test {

// A JSON value from test text (which is known to be valid).
inline core::json::Value json(std::string_view text) { return core::json::parse(text).value(); }

namespace fs = std::filesystem;

inline fs::path fixtures() {
  if (const char* d = std::getenv("TVKO_FIXTURES")) return d;
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "fixtures";
}

inline std::string cache_dir() {
  if (const char* c = std::getenv("TVKO_CACHE")) return c;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/root") + "/.cache/tvko";
}

// The Python of the test environment (it has the `mcp` package).
inline std::string venv_python() {
  if (const char* v = std::getenv("TVKO_VENV")) return std::string(v) + "/bin/python";
  return cache_dir() + "/venv/bin/python";
}

inline std::string server_everything() {
  std::string node = std::getenv("TVKO_NODE") ? std::getenv("TVKO_NODE") : cache_dir() + "/node";
  return node + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

using loopback::free_port;
using task_run::as_optional;
using task_run::run;

inline bool port_open(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

using proc_stat::stat_of;

// Whether `pid` is gone (or only a zombie that nobody reaped yet).
inline bool process_gone(pid_t pid) {
  const std::string line = stat_of(pid);
  if (line.empty()) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline bool wait_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A peer process (a fake or real server) killed when the test ends. When
// `port_line` is set, its first output line "PORT <n>" gives the port.
class Peer {
 public:
  explicit Peer(std::vector<std::string> argv, bool port_line = true) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (port_line) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("could not start " + argv[0]);
    }
    if (port_line) {
      std::string line;
      char c;
      while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
      if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
    }
    out_ = out[0];
  }
  ~Peer() {
    ::kill(-pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    ::close(out_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Waits until `port` accepts connections (bounded).
  bool wait_listening(int port) {
    for (int i = 0; i < 300; ++i) {
      if (port_open(port)) {
        port_ = port;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

// A fake server driven by a script of replies per method.
class Fake {
 public:
  explicit Fake(core::json::Value replies = core::json::Value::object()) {
    script_["replies"] = std::move(replies);
    script_["record"] = (dir_ / "record.jsonl").string();
    script_["pidfile"] = (dir_ / "pid").string();
  }
  std::shared_ptr<agent::mcp::client::McpClient> spawn() { return spawn_as("python3", argv()); }
  // The fake's own arguments (after "python3").
  std::vector<std::string> argv() {
    auto path = dir_.write("script.json", core::json::to_string(script_));
    return {(mcp_test::fixtures() / "mcp_fake_stdio.py").string(), path.string()};
  }
  std::shared_ptr<agent::mcp::client::McpClient> spawn_as(const std::string& command, const std::vector<std::string>& args) {
    auto c = run(agent::mcp::client::McpClient::spawn(command, args));
    if (!c.ok()) throw std::runtime_error(c.error().display());
    return c.value();
  }
  // The lines the server has recorded, waiting a while for at least
  // `at_least` of them (a notification draws no reply to wait for).
  std::vector<std::string> recorded(std::size_t at_least = 0) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 250; ++i) {
      lines.clear();
      std::istringstream in(dir_.read("record.jsonl"));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
  }
  pid_t pid() const {
    for (int i = 0; i < 200; ++i) {
      auto text = dir_.read("pid");
      if (!text.empty()) return std::stoi(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::filesystem::path path(const char* rel) const { return dir_ / rel; }

 private:
  agent_test::TempDir dir_;
  core::json::Value script_ = core::json::Value::object();
};

inline std::string reply(std::string_view result_json) {
  return std::string(R"({"jsonrpc":"2.0","id":{id},"result":)") + std::string(result_json) + "}";
}

}  // namespace mcp_test
