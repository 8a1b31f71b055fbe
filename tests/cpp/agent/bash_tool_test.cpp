#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

#include "agent/tools/bash.hpp"
#include "core/runtime.hpp"
#include "cpp/proc_stat.hpp"
#include "temp_dir.hpp"

namespace {

using agent::tools::bash::BashTool;
using agent::tools::bash::kKeptHead;
using agent::tools::bash::kKeptTail;
constexpr std::size_t kKept = kKeptHead + kKeptTail;
using core::json::Value;

Value cmd(const std::string& c) { return Value::object({{"command", c}}); }

TEST(BashTool, Describes) {
  BashTool tool("bash", std::nullopt);
  EXPECT_EQ(tool.name(), "bash");
  EXPECT_EQ(tool.description(), "Execute shell commands with streaming output and exit code propagation");
  EXPECT_EQ(tool.category(), "system");
  EXPECT_FALSE(tool.is_skill());
  // The model is offered the one argument `run` reads.
  const Value schema = Value::parse(R"({"type":"object","required":["command"],)"
                                    R"("properties":{"command":{"type":"string","description":"The command line to run with sh -c"}}})");
  EXPECT_EQ(tool.json_schema(), schema);
  EXPECT_EQ(*tool.shared_schema(), schema);
  auto def = tool.to_openai_definition();
  EXPECT_EQ(def.name, "bash");
  EXPECT_EQ(def.parameters, std::optional<Value>(schema));
}

TEST(BashTool, RunsCommands) {
  BashTool tool("bash", std::nullopt);
  struct Case {
    std::string command;
    std::string out, err;
    int code;
  } cases[] = {
      {"echo hi", "hi\n", "", 0},
      {"exit 3", "", "", 3},
      {"echo oops >&2; exit 1", "", "oops\n", 1},
      {"kill -9 $$", "", "", -1},   // ended by a signal
      {"kill -TERM $$", "", "", -1},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b", "", 0},  // invalid UTF-8 replaced
      {"cat", "", "", 0},                                // stdin is the null device
      {"rm -rf /nonexistent-tvko-dir", "", "", 0},       // no screens without a root
  };
  for (const auto& c : cases) {
    auto r = tool.run(cmd(c.command));
    ASSERT_TRUE(r.ok()) << c.command << ": " << r.error().display();
    EXPECT_EQ((*r)["stdout"], c.out) << c.command;
    EXPECT_EQ((*r)["stderr"], c.err) << c.command;
    EXPECT_EQ((*r)["exit_code"], c.code) << c.command;
    EXPECT_EQ((*r)["success"], c.code == 0) << c.command;
  }
}

TEST(BashTool, LargeOutputOnBothStreams) {
  // Both pipes are drained together, so neither can fill up and stall the child.
  BashTool tool("bash", std::nullopt);
  const std::string n = std::to_string(kKept + 300000);
  auto r = tool.run(cmd("head -c " + n + " /dev/zero | tr '\\0' a; head -c " + n + " /dev/zero | tr '\\0' b >&2"));
  ASSERT_TRUE(r.ok());
  const std::string marker = "\n[... 300000 bytes of output left out ...]\n";
  EXPECT_EQ((*r)["stdout"], std::string(kKeptHead, 'a') + marker + std::string(kKeptTail, 'a'));
  EXPECT_EQ((*r)["stderr"], std::string(kKeptHead, 'b') + marker + std::string(kKeptTail, 'b'));
}

TEST(BashTool, OutputUpToAMebibyteComesBackWhole) {
  BashTool tool("bash", std::nullopt);
  for (std::size_t n : {std::size_t{100000}, std::size_t{1} << 20}) {
    const std::string count = std::to_string(n);
    auto r = tool.run(cmd("head -c " + count + " /dev/zero | tr '\\0' o; head -c " + count + " /dev/zero | tr '\\0' e >&2"));
    ASSERT_TRUE(r.ok()) << r.error().display();
    // compared whole, without printing megabytes on a failure
    const std::string out = (*r)["stdout"].get<std::string>(), err = (*r)["stderr"].get<std::string>();
    EXPECT_TRUE(out == std::string(n, 'o')) << n << " bytes in, " << out.size() << " out";
    EXPECT_TRUE(err == std::string(n, 'e')) << n << " bytes in, " << err.size() << " out";
  }
}

TEST(BashTool, OutputKeepsItsHeadAndTail) {
  BashTool tool("bash", std::nullopt);
  // `n` bytes of "x" between the printed start and end marks
  auto fill = [](std::size_t n) { return "printf S; head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x; printf E"; };
  struct Case {
    std::string command;
    std::size_t left_out;  // 0: the whole output
    std::string head_end, tail_start;
  } cases[] = {
      {fill(kKept - 2), 0, "", ""},  // exactly what is kept
      {fill(kKept - 1), 1, "x", "x"},
      // a two-byte character across the head's end, one across the tail's start
      {"head -c " + std::to_string(kKeptHead - 1) + " /dev/zero | tr '\\0' a; printf '\\303\\251';"
       "head -c 100 /dev/zero | tr '\\0' b; printf '\\303\\251';"
       "head -c " + std::to_string(kKeptTail - 1) + " /dev/zero | tr '\\0' c",
       104, "a", "c"},
  };
  for (const auto& c : cases) {
    auto r = tool.run(cmd(c.command));
    ASSERT_TRUE(r.ok()) << r.error().display();
    const std::string out = (*r)["stdout"].get<std::string>();
    const std::string marker = "\n[... " + std::to_string(c.left_out) + " bytes of output left out ...]\n";
    const auto at = out.find("\n[... ");
    if (c.left_out == 0) {
      EXPECT_EQ(at, std::string::npos);
      EXPECT_EQ(out.size(), kKept);
      continue;
    }
    ASSERT_NE(at, std::string::npos) << out.size();
    EXPECT_EQ(out.substr(at, marker.size()), marker);
    EXPECT_EQ(out.substr(at - 1, 1), c.head_end);
    EXPECT_EQ(out.substr(at + marker.size(), c.tail_start.size()), c.tail_start);
    EXPECT_EQ(out.find("\xEF\xBF\xBD"), std::string::npos);  // no character was split
  }
}

TEST(BashTool, HugeOutputIsBoundedAndTheExitCodeKept) {
  BashTool tool("bash", std::nullopt);
  auto r = tool.run(cmd("printf START; head -c 100000000 /dev/zero; printf END; echo err >&2; exit 4"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  const std::string out = (*r)["stdout"].get<std::string>();
  EXPECT_LT(out.size(), kKept + 100);
  EXPECT_EQ(out.substr(0, 5), "START");
  EXPECT_EQ(out.substr(out.size() - 3), "END");
  EXPECT_NE(out.find("[... " + std::to_string(100000008 - kKept) + " bytes of output left out ...]"), std::string::npos);
  EXPECT_EQ((*r)["stderr"], "err\n");
  EXPECT_EQ((*r)["exit_code"], 4);
  EXPECT_EQ((*r)["success"], false);
}

TEST(BashTool, MissingCommand) {
  BashTool tool("bash", std::nullopt);
  for (const Value& args : {Value::object(), Value::object({{"command", 5}}), Value(5), Value("echo hi"),
                            Value(nullptr)}) {
    auto r = tool.run(args);
    ASSERT_FALSE(r.ok()) << args.dump();
    EXPECT_EQ(r.error().display(), "Tool execution failed: Missing required field: command");
  }
}

TEST(BashTool, ScreensWithWorkspaceRoot) {
  agent_test::TempDir dir;
  BashTool tool("bash", dir.path());
  const std::string destructive = "Tool execution failed: Destructive command blocked by security policy";
  const std::string elevated = "Tool execution failed: Elevated privilege command blocked by security policy";
  struct Case {
    const char* command;
    std::string want;
  } cases[] = {
      {"RM -RF build", destructive},
      {"sudo ls", elevated},
      {"sudo rm -rf x", destructive},  // the destructive list is tried first
      {"echo information", destructive},
      {"ls model files", destructive},
      {"KILLALL x", elevated},
      {"\xE2\x84\xAAill -9 1", elevated},  // Kelvin sign lower-cases to k
  };
  for (const auto& c : cases) {
    auto r = tool.run(cmd(c.command));
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error().display(), c.want) << c.command;
  }
  auto ok = tool.run(cmd("echo fine"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["stdout"], "fine\n");
}

TEST(BashTool, InheritsWorkingDirectory) {
  agent_test::TempDir dir;
  BashTool tool("bash", dir.path());
  auto r = tool.run(cmd("pwd"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["stdout"], std::filesystem::current_path().string() + "\n");
}

TEST(BashTool, NulInCommandIsRefused) {
  // "echo ok\0; touch <file>" must neither run cut short nor run at all.
  agent_test::TempDir dir;
  BashTool tool("bash", std::nullopt);
  const auto marker = dir / "ran";
  auto r = tool.run(cmd("touch " + marker.string() + std::string("\0; echo more", 12)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Tool execution failed: nul byte found in provided data");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(BashTool, CommandLeadsASessionOfItsOwn) {
  // Its session and process group ids are its own pid: a cancel kills both
  // with one signal.
  BashTool tool("bash", std::nullopt);
  auto r = tool.run(cmd("echo $$ $(cut -d' ' -f5,6 /proc/$$/stat)"));
  ASSERT_TRUE(r.ok());
  const auto out = (*r)["stdout"].get<std::string>();
  const auto pid = out.substr(0, out.find(' '));
  EXPECT_EQ(out, pid + " " + pid + " " + pid + "\n");
  EXPECT_NE(pid, std::to_string(::getpgrp()));
}

// Runs `body` in a child process that leads a process group of its own, as a
// program started from a terminal does. Returns its pid.
template <class F>
pid_t start_program(F body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::_exit(body());
  }
  return pid;
}

bool wait_for_file(const std::filesystem::path& p) {
  for (int i = 0; i < 3000 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::filesystem::exists(p);
}

// The exit status of `pid`, waiting at most ten seconds (then it is killed).
int wait_status(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return status;
}

void ignore_signal(int) {}

TEST(BashTool, TerminalInterruptReachesTheProgramNotTheCommand) {
  // The program handles SIGINT itself (as Python does, which then cancels its
  // runs); the terminal sends it to the program's foreground group, which the
  // command is not in.
  agent_test::TempDir dir;
  const auto started = dir / "started";
  pid_t program = start_program([&] {
    struct sigaction sa {};
    sa.sa_handler = ignore_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    BashTool tool("bash", std::nullopt);
    auto r = tool.run(cmd("touch " + started.string() + "; sleep 1; echo finished"));
    return r.ok() && (*r)["exit_code"] == 0 && (*r)["stdout"] == "finished\n" ? 0 : 1;
  });
  ASSERT_GT(program, 0);
  ASSERT_TRUE(wait_for_file(started));
  ::kill(-program, SIGINT);
  int status = wait_status(program);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the command was interrupted";
}

using proc_stat::stat_of;

bool alive(pid_t pid) {
  const std::string stat = stat_of(pid);
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Whether `pid` has gone by `deadline` (a bound that only catches a process
// left running: the commands below sleep far longer).
bool gone_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(BashTool, CommandEndsWithTheProcess) {
  // The command ignores interrupts and the program is killed outright.
  agent_test::TempDir dir;
  const auto pid_file = dir / "pid";
  pid_t program = start_program([&] {
    BashTool tool("bash", std::nullopt);
    (void)tool.run(cmd("trap '' INT TERM HUP; echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() +
                 ".tmp " + pid_file.string() + "; exec sleep 120"));
    return 0;
  });
  ASSERT_GT(program, 0);
  ASSERT_TRUE(wait_for_file(pid_file));
  pid_t command = std::stoi(dir.read("pid"));
  ::kill(program, SIGKILL);
  wait_status(program);
  bool gone = gone_by(command, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!gone) ::kill(command, SIGKILL);
  EXPECT_TRUE(gone) << "the command outlived the program";
}

// Shell text that writes `pid` (a shell expression) to `file`, whole at once.
std::string note(const std::filesystem::path& file, const std::string& pid) {
  return "echo " + pid + " > " + file.string() + ".tmp && mv " + file.string() + ".tmp " + file.string();
}


TEST(BashTool, CancelledCallEndsTheCommandAndWhatItStarted) {
  using namespace std::chrono_literals;
  namespace rt = core::rt;
  struct Case {
    std::string name;
    bool by_timeout;  // else the task is aborted
    int pids;         // pid files p0.. the command writes, the last one once it is all started
  } cases[] = {
      {"exec sleep", false, 1},
      {"background and wait", false, 2},
      {"nested shell", false, 3},
      {"nested shell", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.by_timeout ? " (time-out)" : " (abort)"));
    agent_test::TempDir dir;
    auto p = [&](int i) { return dir / ("p" + std::to_string(i)); };
    std::string command;
    if (c.name == "exec sleep") {
      command = note(p(0), "$$") + "; exec sleep 120";
    } else if (c.name == "background and wait") {
      command = note(p(0), "$$") + "; sleep 120 & " + note(p(1), "$!") + "; wait";
    } else {
      command = note(p(0), "$$") + "; sh -c '" + note(p(1), "$$") + "; sleep 120 & " + note(p(2), "$!") +
                "; wait'; touch " + (dir / "after").string();
    }
    react::tool::registry::ToolRegistry tools;
    tools.register_tool(std::make_unique<BashTool>("bash", std::nullopt));
    auto call = tools.call("bash", cmd(command));
    std::optional<rt::JoinHandle<bool>> task;
    if (c.by_timeout) {
      task = rt::spawn([](rt::Task<react::tool::registry::ToolResult> call) -> rt::Task<bool> {
        auto timed = rt::timeout(3s, std::move(call));  // after the command has started in full
        auto r = co_await std::move(timed);
        co_return r.has_value();
      }(std::move(call)));
    } else {
      task = rt::spawn([](rt::Task<react::tool::registry::ToolResult> call) -> rt::Task<bool> {
        auto r = co_await std::move(call);
        co_return r.ok();
      }(std::move(call)));
    }
    ASSERT_TRUE(wait_for_file(p(c.pids - 1)));
    std::vector<pid_t> pids;
    for (int i = 0; i < c.pids; ++i) pids.push_back(std::stoi(dir.read("p" + std::to_string(i))));
    if (!c.by_timeout) task->abort();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (pid_t pid : pids) {
      bool gone = gone_by(pid, deadline);
      if (!gone) ::kill(pid, SIGKILL);
      EXPECT_TRUE(gone) << "pid " << pid << " outlived the cancelled call";
    }
    if (c.by_timeout) {
      auto out = rt::block_on(rt::timeout(30s, task->join()));
      ASSERT_TRUE(out.has_value());
      ASSERT_TRUE(out->ok());
      EXPECT_FALSE(out->value()) << "the call was not timed out";
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "after"));
  }
}

}  // namespace
