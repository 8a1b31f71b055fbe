// The HTTP client's driver under aborts: transfer handles pass from one
// request to the next, and an abort that arrives after its request ended must
// never reach the request that took the handle over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "cpp/task_run.hpp"
#include "react/llm/http.hpp"
#include "react/llm/sockets.hpp"

namespace {

using namespace std::chrono_literals;
using react::llm::http::Client;

// Loopback traffic never goes through a proxy from the environment (set
// before any transfer thread runs).
const bool kNoProxy = [] {
  ::setenv("NO_PROXY", "127.0.0.1,127.0.0.2,localhost", 1);
  ::setenv("no_proxy", "127.0.0.1,127.0.0.2,localhost", 1);
  return true;
}();

// Answers each request at once with its own body, on connections kept open;
// one thread polls them all.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4096) != 0) {
      throw std::runtime_error("listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/echo";
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, c] : conns_) ::close(fd);
    ::close(fd_);
  }
  const std::string& url() const { return url_; }

 private:
  struct Conn {
    std::string in, out;
  };

  void serve() {
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.assign(1, pollfd{fd_, POLLIN, 0});
      for (auto& [fd, c] : conns_) fds.push_back({fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns_[c];
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0 && !step(fds[i].fd, conns_[fds[i].fd])) {
          ::close(fds[i].fd);
          conns_.erase(fds[i].fd);
        }
      }
    }
  }

  // Reads what came, answers each whole request, writes what it can; false
  // once the client is gone.
  static bool step(int fd, Conn& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      c.in.append(buf, static_cast<std::size_t>(n));
    }
    for (;;) {
      const auto head_end = c.in.find("\r\n\r\n");
      if (head_end == std::string::npos) break;
      std::size_t length = 0;
      std::string head = c.in.substr(0, head_end);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      }
      if (c.in.size() < head_end + 4 + length) break;
      const std::string body = c.in.substr(head_end + 4, length);
      c.in.erase(0, head_end + 4 + length);
      c.out += "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
    while (!c.out.empty()) {
      ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::map<int, Conn> conns_;  // server thread only
  std::thread thread_;
};

// The body of the reply, or what went wrong.
core::rt::Task<std::string> exchange(std::shared_ptr<Client> client, std::string url, std::string body) {
  react::llm::http::Headers headers;
  headers.emplace_back("Content-Type", "text/plain");
  auto response = co_await client->post(std::move(url), std::move(headers), std::move(body));
  if (!response.ok()) co_return "failed: " + response.error().display();
  auto all = co_await response.value().bytes();
  if (!all.ok()) co_return "failed: " + all.error().display();
  co_return std::move(all).value();
}

// One lane: requests one after another, each started as the one before it
// ended or was aborted. A request is read to its end, or its task cancelled
// 0-10 ms after it starts, or its response dropped as soon as its head is in
// (the transfer may be ending just then); a request not cancelled gets an
// answer within a bound that only a lost one reaches. The first request not
// cancelled that did not get its own answer, with what it got; empty when none.
core::rt::Task<std::string> lane(std::shared_ptr<Client> client, std::string url, int index, int count,
                                 int* full) {
  std::mt19937 rng(static_cast<unsigned>(index));
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> delay_us(0, 10000);
  for (int i = 0; i < count; ++i) {
    std::string body = "lane " + std::to_string(index) + " request " + std::to_string(i);
    const int p = percent(rng);
    if (p < 40) {
      ++*full;
      auto got = co_await core::rt::timeout(5s, exchange(client, url, body));
      if (!got) co_return body + ": no answer within 5 s";
      if (*got != body) co_return body + ": " + *got;
    } else if (p < 85) {
      auto task = core::rt::spawn(exchange(client, url, std::move(body)));
      co_await core::rt::sleep(std::chrono::microseconds(delay_us(rng)));
      task.abort();
    } else {
      ++*full;
      auto head = co_await core::rt::timeout(5s, client->post(url, react::llm::http::Headers(), body));
      if (!head) co_return body + ": no head within 5 s";
      if (!head->ok()) co_return body + ": " + head->error().display();
    }
  }
  co_return std::string();
}

TEST(HttpClient, RequestsLeftAloneGetTheirAnswersWhileOthersAreAborted) {
  // 200 requests in flight against a server that answers at once; 60% of
  // them aborted within 10 ms of their start, many just as their transfer
  // ended and gave its handle to the next request.
  constexpr int kLanes = 200;
  constexpr int kPerLane = 100;
  EchoServer server;
  auto client = Client::create();
  std::vector<int> full(kLanes, 0);
  auto lost = task_run::run([&]() -> core::rt::Task<std::vector<std::string>> {
    std::vector<core::rt::JoinHandle<std::string>> lanes;
    for (int l = 0; l < kLanes; ++l) {
      lanes.push_back(core::rt::spawn(lane(client, server.url(), l, kPerLane, &full[l])));
    }
    std::vector<std::string> out;
    for (auto& l : lanes) {
      auto outcome = co_await l.join();
      if (!outcome.ok()) {
        out.push_back(core::rt::describe(outcome.error()));
      } else if (!outcome.value().empty()) {
        out.push_back(std::move(outcome.value()));
      }
    }
    co_return out;
  }());
  int left_alone = 0;
  for (int n : full) left_alone += n;
  EXPECT_TRUE(lost.empty()) << lost.size() << " lanes lost a request (" << left_alone << " of "
                            << kLanes * kPerLane << " requests were not cancelled), the first: " << lost.front();
}

// Takes each connection, reads the start of its request and resets it
// (a close that discards what is unsent).
class ResettingServer {
 public:
  ResettingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/reset";
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // The whole request is read first (it may come in several pieces:
        // until nothing more comes for 100 ms), so that the reset meets the
        // client waiting for its answer, not still sending.
        char buf[4096];
        pollfd p{c, POLLIN, 0};
        for (int wait_ms = 10000; ::poll(&p, 1, wait_ms) > 0 && ::recv(c, buf, sizeof buf, 0) > 0; wait_ms = 100) {
        }
        const linger reset{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(c);
      }
    });
  }
  ~ResettingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
  std::thread thread_;
};

// Answers one request with "first" on [::1] only; a connect to the same
// port on 127.0.0.1 is refused.
class LoopbackSixServer {
 public:
  LoopbackSixServer() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
    thread_ = std::thread([this] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10000) > 0) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        (void)n;
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
      const ssize_t n = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      (void)n;
      ::close(c);
    });
  }
  ~LoopbackSixServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, AResetIsReportedAsAResetOnAHandleWhoseEarlierConnectFailed) {
  // "localhost" names 127.0.0.1 and ::1, and the first server listens on
  // the second only: the first request's handle fails a connect (refused),
  // gets its answer all the same and goes back to the pool. The next
  // request, on that handle, is reset by its server: its error names the
  // reset alone, never the refusal of the earlier connect (a text that is
  // retried as a refused connection).
  ResettingServer resetting;
  auto client = Client::create();
  std::string first;
  {
    LoopbackSixServer six;
    first = task_run::run(exchange(client, "http://localhost:" + std::to_string(six.port()) + "/", "first"));
  }
  if (first != "first") GTEST_SKIP() << "no IPv6 loopback here: " << first;
  const std::string second = task_run::run(exchange(client, resetting.url(), "second"));
  EXPECT_NE(second.find("reset"), std::string::npos) << second;
  EXPECT_EQ(second.find("refused"), std::string::npos) << second;
}

bool inheritable(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0; }

TEST(HttpSockets, OnlyLocalStreamSocketsMadeMeanwhileLoseTheirInheritance) {
  // What the program does to its own sockets while the driver makes its
  // multi handle stays as the program left it: a socket that existed before
  // keeps the flag it is given meanwhile, and a new socket of another kind
  // (never one of libcurl's wake-up pair) is not touched either.
  int before[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, before), 0);
  const int old_inheritable = ::socket(AF_INET, SOCK_STREAM, 0);
  const react::llm::sockets::OwnSockets own;
  ::fcntl(before[0], F_SETFD, 0);  // made inheritable on purpose meanwhile
  int made[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, made), 0);
  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  own.mark_new();
  EXPECT_TRUE(inheritable(before[0]));
  EXPECT_FALSE(inheritable(before[1]));
  EXPECT_TRUE(inheritable(old_inheritable));
  EXPECT_TRUE(inheritable(tcp));
  EXPECT_FALSE(inheritable(made[0]));
  EXPECT_FALSE(inheritable(made[1]));
  for (int fd : {before[0], before[1], old_inheritable, made[0], made[1], tcp}) ::close(fd);
}

}  // namespace
