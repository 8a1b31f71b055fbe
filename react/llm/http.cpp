#include "react/llm/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async_mutex.hpp"
#include "core/fd_budget.hpp"
#include "core/panic.hpp"
#include "core/sync.hpp"
#include "react/llm/sockets.hpp"
#include "react/llm/trust.hpp"
#include "react/utils.hpp"
#include "core/utf8.hpp"

namespace react::llm::http {

namespace asio = boost::asio;

std::string HttpError::display() const {
  if (kind == Kind::Decode) return "error decoding response body";
  return message;
}

namespace detail {

// Body bytes held for a reader before the transfer is paused.
constexpr std::size_t kMaxBuffered = 1024 * 1024;
// Idle transfer handles kept for the next requests.
constexpr std::size_t kPooledHandles = 256;
// Connections the process keeps open for reuse, at most.
constexpr long kCachedConnections = 1024;
// Seconds a connection stays open unused; then it is closed.
constexpr long kIdleConnectionSecs = 5;

// Connections open at once, at most: half the descriptors the process may
// have, so that the rest of it keeps the other half; requests beyond it wait
// for a connection instead of failing to open one. 0: no bound. The
// connections also count in the module's descriptor budget, with shell
// commands and MCP servers: together they stay within that half.
long connection_limit() { return core::fd_budget::half_soft_limit(); }

// Whether the calling thread is the driver's (which never poke itself).
thread_local bool t_driver_thread = false;

// Answers (see Client::Turn) that go out beyond the bound at once, at most.
constexpr long kAnswersBeyond = 4;

// Transfers in the multi handle at once, at most. libcurl looks through
// every connection to a host for each transfer that starts, and through all
// of them for the oldest when its cache is full, so its work per transfer
// grows with the connections open; a transfer is a connection over HTTP/1.1,
// so this bounds them as well. Requests beyond it wait in the driver for
// room, in order.
constexpr std::size_t kLiveTransfers = 1024;

std::size_t live_transfer_limit() {
  const long limit = connection_limit();
  if (limit <= 0) return kLiveTransfers;
  return std::min(static_cast<std::size_t>(limit), kLiveTransfers);
}

// Transfer handles that finished cleanly, reset for the next request. Taken
// by callers, given back by the driver thread; lives as long as the process.
struct HandlePool {
  CURL* take() {
    std::lock_guard lock(m);
    if (idle.empty()) return nullptr;
    CURL* easy = idle.back();
    idle.pop_back();
    return easy;
  }
  // False when full: the caller cleans the handle up.
  bool give(CURL* easy) {
    std::lock_guard lock(m);
    if (idle.size() >= kPooledHandles) return false;
    idle.push_back(easy);
    return true;
  }
  core::sync::Mutex m;
  std::vector<CURL*> idle;
};

// Ids of transfers: a handle passes from one transfer to the next, an id
// never does. The driver knows a transfer by its id only.
std::atomic<std::uint64_t> g_next_transfer_id{1};

struct Transfer {
  Transfer() : id(g_next_transfer_id.fetch_add(1, std::memory_order_relaxed)), notify(core::rt::io()) {
    errbuf[0] = '\0';
  }
  ~Transfer() {
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  void wake() { notify.notify(); }

  const std::uint64_t id;
  // Owned by the driver thread while in the multi handle; null once the
  // transfer let go of it (it may carry another transfer by then).
  CURL* easy = nullptr;
  bool wake_queued = false;          // driver thread only: a wake-up is due this round
  std::uint64_t place = 0;           // driver thread only: its place among those waiting for room; 0: not waiting
  // Driver thread only: the request goes on the wire at most twice, once,
  // and once more on a new connection when the kept connection it first
  // went on turned out closed before any reply (see on_prereq, send_again).
  int sends = 0;                     // times the request was let go on the wire
  bool first_on_kept = false;        // the first went on a kept connection
  bool resend_refused = false;       // libcurl's own resend on another kept connection was refused
  bool sent_again = false;           // the driver put it back for a new connection
  bool answer = false;               // an answer: starts at once, never waits for room
  curl_slist* headers = nullptr;
  std::string body;
  char errbuf[CURL_ERROR_SIZE];

  core::sync::Mutex m;
  long status = 0;
  Headers response_headers;
  bool head_done = false;
  std::string data;
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string error_text;

  std::atomic<bool> aborted{false};
  // The token of the task that made the request, if shared: a transfer whose
  // task's cancellation was asked for before the driver took it never starts.
  std::shared_ptr<const core::rt::CancelToken> asked;
  core::rt::Wake notify;

  bool given_up() const { return aborted.load() || (asked && asked->cancelled()); }
};

namespace {

// libcurl's text, then the system's reason when a socket call failed
// ("... Couldn't connect to server (connection refused)"): the reason is what
// tells a refused or unreachable peer from other failures.
std::string describe(CURLcode code, const char* errbuf, long os_errno) {
  std::string s;
  if (errbuf != nullptr && errbuf[0] != '\0') {
    s = errbuf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  } else {
    s = curl_easy_strerror(code);
  }
  if (os_errno > 0 && os_errno <= std::numeric_limits<int>::max()) {
    std::string reason = std::generic_category().message(static_cast<int>(os_errno));
    if (!reason.empty()) {
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      s += " (" + reason + ")";
    }
  }
  return s;
}

// The errno of the handle's last failed socket call, 0 when none.
long os_errno_of(CURL* easy) {
  long err = 0;
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err) != CURLE_OK) return 0;
  return err;
}

// The handle's private slot holds the id of the transfer it carries, set
// each time the driver adds it (a reset clears it).
static_assert(sizeof(void*) >= sizeof(std::uint64_t), "a transfer id must fit a handle's private slot");

void set_owner(CURL* easy, std::uint64_t id) {
  curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
}

std::uint64_t owner_of(CURL* easy) {
  char* slot = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &slot) != CURLE_OK) return 0;
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(slot));
}

class Driver;

// The driver of this process, made on first use; never destroyed (transfers
// may outlive static destruction).
std::atomic<Driver*> g_driver{nullptr};
core::sync::Mutex g_driver_start;  // guards the making

// A forked child has no driver thread, and the parent's cached connections
// are the parent's: the child leaves that driver alone and makes its own at
// its next request.
void driver_after_fork_in_child() {
  g_driver.store(nullptr, std::memory_order_release);
}

[[maybe_unused]] const int g_driver_atfork = pthread_atfork(nullptr, nullptr, &driver_after_fork_in_child);

// One multi handle serviced by one thread; lives for the whole process. The
// thread waits on an epoll set of the multi handle's sockets and of its own
// wake-up, and hands libcurl only the sockets that are ready and the timers
// that are due: a round costs what happened in it, not the number of
// transfers in flight.
class Driver {
 public:
  static Driver& get() {
    if (Driver* d = g_driver.load(std::memory_order_acquire)) return *d;
    std::lock_guard lock(g_driver_start);
    Driver* d = g_driver.load(std::memory_order_acquire);
    if (d == nullptr) {
      d = new Driver();
      g_driver.store(d, std::memory_order_release);
    }
    return *d;
  }

  void add(std::shared_ptr<Transfer> t) { submit({Cmd::Add, std::move(t)}); }
  void remove(std::shared_ptr<Transfer> t) { submit({Cmd::Remove, std::move(t)}); }
  void unpause(std::shared_ptr<Transfer> t) { submit({Cmd::Unpause, std::move(t)}); }

 private:
  struct Cmd {
    enum Kind { Add, Remove, Unpause } kind;
    std::shared_ptr<Transfer> t;
  };

  Driver() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw core::Panic("Failed to create HTTP client");
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    if (epoll_ < 0 || wake_fd_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
      throw core::Panic("Failed to create HTTP client");
    }
    multi_ = make_multi();
    std::thread([this] {
      pthread_setname_np(pthread_self(), "tvko-http");
      t_driver_thread = true;
      run();
    }).detach();
    // Room given back in the budget by a command or a server (or by the
    // program: see wait_and_act) may let a waiting request in. Told only
    // once the driver runs: a driver whose thread could not start is freed.
    core::fd_budget::module().on_give([this] {
      if (!t_driver_thread) poke();
    });
  }

  CURLM* make_multi() {
    // The handle's own wake-up socket pair is made without close-on-exec.
    const sockets::OwnSockets own;
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) throw core::Panic("Failed to create HTTP client");
    own.mark_new();
    // The default cache shrinks with the number of running transfers, closing
    // connections that the next burst of requests would reuse.
    bound_connections(multi, connection_limit());
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    return multi;
  }

  void bound_connections(CURLM* multi, long limit) {
    limit_seen_ = limit;
    live_limit_ = live_transfer_limit();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, limit > 0 ? std::min(limit, kCachedConnections) : kCachedConnections);
    // Room for the answers beyond the bound: libcurl would hold one back
    // for a connection a call holds.
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, limit > 0 ? limit + kAnswersBeyond : 0L);
  }

  // The bounds follow the soft limit: the program may change it after the
  // driver was made (at import). Driver thread only.
  void follow_limit() {
    const long limit = connection_limit();
    if (limit != limit_seen_) bound_connections(multi_, limit);
  }

  // Descriptors the driver counts in the module's budget: one for each
  // connection open, and at least one for each transfer in the multi handle
  // (with `more` transfers added). Driver thread only.
  std::size_t descriptors_wanted(std::size_t more) const { return std::max(opened_.count(), live_.size() + more); }

  // Takes from the module's budget the room for one more transfer's
  // connection; false when there is none now (others wait, or it is full).
  // Driver thread only.
  bool budget_for_one_more() {
    const std::size_t want = descriptors_wanted(1);
    if (want <= budget_held_) return true;
    if (!core::fd_budget::module().try_take(want - budget_held_)) {
      budget_short_ = true;
      return false;
    }
    budget_held_ = want;
    return true;
  }

  // Brings what the driver holds in the budget to what it has open: more
  // when answers went beyond it or libcurl opened a connection beside a kept
  // one, less as connections close. Driver thread only.
  void settle_budget() {
    const std::size_t want = descriptors_wanted(0);
    auto& budget = core::fd_budget::module();
    if (want > budget_held_) budget.take_now(want - budget_held_);
    if (want < budget_held_) budget.give(budget_held_ - want);
    budget_held_ = want;
  }

  void poke() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  // libcurl says which events of a socket it waits for. Driver thread only.
  static int on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
    const int ep = static_cast<Driver*>(self)->epoll_;
    // libcurl waits for a reply now: it sent the request, and may have read
    // the start of the reply in the same breath, without a readiness event
    // (see wait_and_act); what it read is acknowledged now.
    if (what & CURL_POLL_IN) static_cast<Driver*>(self)->opened_.ack_promptly(s);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, s, nullptr);  // fails harmlessly once closed
      return 0;
    }
    epoll_event ev{};
    ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (::epoll_ctl(ep, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    return 0;
  }

  // One wake-up per batch: commands queued behind the first are taken with it.
  void submit(Cmd c) {
    std::lock_guard lock(qm_);
    const bool first = queue_.empty();
    queue_.push_back(std::move(c));
    if (first) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
  }

  // libcurl closes the connections idle past their age only when a
  // transfer starts: when none has started for that long, a sweep starts one
  // that connects nowhere. With no transfer running for the idle time, every
  // kept connection is idle past it, and the sweep closes every connection
  // idle for a second or more, that is all of them; one that stays (libcurl
  // looks through its connections at most once a second) is swept a second
  // later. The multi handle itself stays for the life of the process: a new
  // one would make a new wake-up socket pair, and marking that pair
  // close-on-exec means looking through every descriptor of the process.
  // Driver thread only.
  void close_idle_connections() {
    const auto now = std::chrono::steady_clock::now();
    // Kept connections count in the module's budget: while a command waits
    // there, those idle for a second or more are closed, once a second.
    if (sweep_ == nullptr && opened_.count() > live_.size() && now - last_start_ >= std::chrono::seconds(1) &&
        core::fd_budget::module().waited_for()) {
      sweep(0);
      return;
    }
    if (!live_.empty()) {
      last_busy_ = now;
      if (kept_ && sweep_ == nullptr && now - last_start_ >= std::chrono::seconds(kIdleConnectionSecs)) {
        sweep(kIdleConnectionSecs);
      }
      return;
    }
    if (sweep_ != nullptr) return;
    if (!kept_ || now - last_busy_ < std::chrono::seconds(kIdleConnectionSecs)) return;
    kept_ = false;
    sweep(0);
  }

  // The sweep ended: with no transfer running, connections still open are
  // swept again a second later.
  void swept() {
    if (live_.empty() && opened_.count() != 0) {
      kept_ = true;
      last_busy_ = std::chrono::steady_clock::now() - std::chrono::seconds(kIdleConnectionSecs - 1);
    }
  }

  // Starts a transfer that closes the connections idle for more than
  // `max_age` seconds as it starts (as every transfer does, by its own
  // setting) and then fails at once: it opens no socket, and never takes a
  // kept connection.
  void sweep(long max_age) {
    last_start_ = std::chrono::steady_clock::now();
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return;
    curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, max_age);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION,
                     +[](void*, curlsocktype, curl_sockaddr*) -> curl_socket_t { return CURL_SOCKET_BAD; });
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      curl_easy_cleanup(easy);
      return;
    }
    sweep_ = easy;
  }

  // Wakes the transfer's reader once the current round is over, so the head,
  // the body and the end that arrive in one round cost one wake-up. Driver
  // thread only.
  void wake_later(Transfer* t) {
    if (const auto* live = live_entry(t)) queue_wake(*live);
  }

  // The entry of `t` while it is in the multi handle, else null: a command
  // naming a transfer that has let go of its handle is left alone. Driver
  // thread only.
  const std::shared_ptr<Transfer>* live_entry(const Transfer* t) const {
    auto it = live_.find(t->id);
    return it != live_.end() && it->second.get() == t ? &it->second : nullptr;
  }

  void queue_wake(const std::shared_ptr<Transfer>& t) {
    if (t->wake_queued) return;
    t->wake_queued = true;
    to_wake_.push_back(t);
  }

  void wake_queued() {
    for (auto& t : to_wake_) {
      t->wake_queued = false;
      t->wake();
    }
    to_wake_.clear();
  }

  void finish(const std::shared_ptr<Transfer>& t, CURLcode code, long os_errno = 0) {
    {
      std::lock_guard lock(t->m);
      t->finished = true;
      t->result = code;
      if (code != CURLE_OK) t->error_text = describe(code, t->errbuf, os_errno);
    }
    queue_wake(t);
  }

  // A request whose kept connection closed under it before any of the reply
  // came back (the server closed it just then) is sent once more, on a new
  // connection; true when it was, or when it ended here. A request that
  // failed so on a connection of its own, or that went out twice already, is
  // not sent again. libcurl resends such a request by itself, on whichever
  // connection it takes next (another kept one too); on_prereq lets that
  // resend go only on a new connection and refuses it otherwise, and then the
  // driver sends it here.
  bool send_again(const std::shared_ptr<Transfer>& t, CURLcode code) {
    const bool refused = code == CURLE_ABORTED_BY_CALLBACK && t->resend_refused;
    if (!refused && code != CURLE_RECV_ERROR && code != CURLE_SEND_ERROR && code != CURLE_GOT_NOTHING) return false;
    if (t->sent_again || t->sends != 1 || !t->first_on_kept || t->given_up()) return refused && fail_refused(t);
    if (!refused) {
      long connects = 0;
      if (curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0) return false;
      std::lock_guard lock(t->m);
      if (t->status != 0 || t->head_done || !t->data.empty()) return false;
    }
    t->sent_again = true;
    t->resend_refused = false;
    CURL* easy = t->easy;
    curl_multi_remove_handle(multi_, easy);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);  // undone by the reset before the handle is pooled
    t->errbuf[0] = '\0';
    if (curl_multi_add_handle(multi_, easy) == CURLM_OK) return true;
    drop(t, false);
    finish(t, code);
    return true;
  }

  // Ends a transfer whose resend was refused and is not made: it failed as
  // its connection did, not by a callback's choice.
  bool fail_refused(const std::shared_ptr<Transfer>& t) {
    if (t->given_up()) return false;
    std::snprintf(t->errbuf, CURL_ERROR_SIZE, "the connection closed before any reply");
    drop(t, false);
    finish(t, CURLE_GOT_NOTHING);
    return true;
  }

  // Lets the transfer's handle go: out of the multi handle (when it is in it)
  // and out of the live transfers; a cleanly ended one goes back to the pool.
  void drop(const std::shared_ptr<Transfer>& t, bool clean) {
    CURL* easy = std::exchange(t->easy, nullptr);
    curl_multi_remove_handle(multi_, easy);
    if (live_.erase(t->id) != 0 && t->answer) --answers_live_;
    if (clean) {
      kept_ = true;  // its connection may stay open
      last_busy_ = std::chrono::steady_clock::now();
      // Nothing of this transfer stays reachable from the idle handle, nor
      // counts for the next one: libcurl sends a request again on a new
      // connection when a kept one turns out closed, a few times per handle
      // until a reset.
      curl_easy_reset(easy);
      if (pool_.give(easy)) return;
    }
    curl_easy_cleanup(easy);
  }

 public:
  // Driver thread only (body and header callbacks).
  static void wake_soon(Transfer* t) { get().wake_later(t); }

  HandlePool& pool() { return pool_; }
  sockets::Opened& opened() { return opened_; }

 private:
  void run() {
    for (;;) {
      std::deque<Cmd> cmds;
      {
        std::lock_guard lock(qm_);
        cmds.swap(queue_);
      }
      for (auto& c : cmds) {
        CURL* easy = c.t->easy;
        switch (c.kind) {
          case Cmd::Add:
            // Behind every transfer of its kind already waiting, even when a
            // removal in this batch made room: admit_waiting starts them in
            // turn. An answer waits only behind answers (see admit_waiting).
            c.t->place = ++last_place_;
            (c.t->answer ? answers_waiting_ : waiting_).emplace(last_place_, std::move(c.t));
            break;
          case Cmd::Remove:
            // A late one (the transfer ended meanwhile) is left alone: the
            // handle may be in the pool or carry a newer transfer by now. A
            // waiting one leaves the line and ends now: the driver keeps
            // nothing of it (its request, its handle, its task's token).
            if (c.t->place != 0) (c.t->answer ? answers_waiting_ : waiting_).erase(std::exchange(c.t->place, 0));
            else if (live_entry(c.t.get()) == nullptr) break;
            drop(c.t, false);
            finish(c.t, CURLE_ABORTED_BY_CALLBACK);
            break;
          case Cmd::Unpause:
            if (live_entry(c.t.get()) != nullptr) curl_easy_pause(easy, CURLPAUSE_CONT);
            break;
        }
      }
      cmds.clear();
      admit_waiting();
      int running = 0;
      if (next_timer_ms() == 0) curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        if (easy == sweep_) {
          curl_multi_remove_handle(multi_, easy);
          curl_easy_cleanup(easy);
          sweep_ = nullptr;
          swept();
          continue;
        }
        auto it = live_.find(owner_of(easy));
        if (it == live_.end() || it->second->easy != easy) continue;
        auto t = it->second;
        if (code != CURLE_OK && send_again(t, code)) continue;
        // The handle's errno is that of its last failed socket call, which
        // may be an earlier one: a connect that failed before another
        // address answered, in this transfer or in one before it on the same
        // pooled handle. Only a failed connect is this transfer's own.
        const long os_errno = code == CURLE_COULDNT_CONNECT ? os_errno_of(easy) : 0;
        drop(t, code == CURLE_OK);
        finish(t, code, os_errno);
      }
      admit_waiting();
      wake_queued();
      close_idle_connections();
      settle_budget();
      wait_and_act();
    }
  }

  // Puts the transfer in the multi handle, unless its request was given up.
  // Driver thread only.
  void start(const std::shared_ptr<Transfer>& t) {
    if (t->given_up()) {
      drop(t, false);
      finish(t, CURLE_ABORTED_BY_CALLBACK);
      return;
    }
    CURL* easy = t->easy;
    live_[t->id] = t;
    if (t->answer) ++answers_live_;
    set_owner(easy, t->id);
    last_start_ = std::chrono::steady_clock::now();
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      drop(t, false);
      finish(t, CURLE_FAILED_INIT);
    }
  }

  // Starts waiting transfers, first come first, while there is room. An
  // answer goes first, and never waits for a call: the call that waits for
  // it may hold the last slot. Beyond the bound, up to kAnswersBeyond
  // answers go out at once (they end as soon as the server takes them);
  // further ones wait for those. A call waits while answers take slots.
  // Driver thread only.
  void admit_waiting() {
    follow_limit();
    budget_short_ = false;
    while (!answers_waiting_.empty() && (live_.size() < live_limit_ || answers_live_ < static_cast<std::size_t>(kAnswersBeyond))) {
      auto first = answers_waiting_.extract(answers_waiting_.begin());
      first.mapped()->place = 0;
      start(first.mapped());
    }
    while (live_.size() < live_limit_ && !waiting_.empty() && budget_for_one_more()) {
      auto first = waiting_.extract(waiting_.begin());
      first.mapped()->place = 0;
      start(first.mapped());
    }
  }

  // Milliseconds until libcurl's next timer is due (0: due now; -1: none),
  // asked of the multi handle each time: a timer callback is not called again
  // for a timer it already named, so one acted on a little early would be lost.
  long next_timer_ms() const {
    long ms = -1;
    if (curl_multi_timeout(multi_, &ms) != CURLM_OK) return -1;
    return ms;
  }

  // Waits for a ready socket, a due timer, a command or a second at most
  // (idle connections are looked at that often), and hands libcurl each ready
  // socket. Driver thread only.
  void wait_and_act() {
    long ms = next_timer_ms();
    if (ms < 0 || ms > 1000) ms = 1000;
    // Requests wait for room in the budget: the program may close
    // descriptors or raise its limit without a give to tell.
    if (budget_short_ && !waiting_.empty() && ms > core::fd_budget::kRecheckMs) ms = core::fd_budget::kRecheckMs;
    epoll_event events[kEventsPerRound];
    const int n = ::epoll_wait(epoll_, events, kEventsPerRound, static_cast<int>(ms));
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
        continue;
      }
      const std::uint32_t e = events[i].events;
      if (e & EPOLLIN) opened_.ack_promptly(fd);
      const int flags = (e & EPOLLIN ? CURL_CSELECT_IN : 0) | (e & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                        (e & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
      int running = 0;
      curl_multi_socket_action(multi_, fd, flags, &running);
    }
  }

  static constexpr int kEventsPerRound = 256;

  CURLM* multi_ = nullptr;  // driver thread only
  std::size_t answers_live_ = 0;  // answers among the live transfers (driver thread only)
  // Transfers in the multi handle at once, at most; the rest wait in
  // `waiting_`, by their place in line (given in the order they came): one
  // given up leaves it at once.
  std::size_t live_limit_ = live_transfer_limit();
  long limit_seen_ = 0;              // the connection bound last applied (driver thread only)
  std::size_t budget_held_ = 0;      // descriptors held in the module's budget (driver thread only)
  bool budget_short_ = false;        // a request waits for room in the budget (driver thread only)
  std::map<std::uint64_t, std::shared_ptr<Transfer>> waiting_;  // driver thread only
  std::map<std::uint64_t, std::shared_ptr<Transfer>> answers_waiting_;  // likewise, answers only
  std::uint64_t last_place_ = 0;                               // driver thread only
  int epoll_ = -1;          // the multi handle's sockets and the wake-up
  int wake_fd_ = -1;        // written once per batch of commands
  std::chrono::steady_clock::time_point last_busy_;
  std::chrono::steady_clock::time_point last_start_;  // a transfer last started
  CURL* sweep_ = nullptr;                             // the sweep in the multi handle
  bool kept_ = false;  // connections may be kept open (driver thread only)
  core::sync::Mutex qm_;
  std::deque<Cmd> queue_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Transfer>> live_;  // transfers in the multi handle, by id
  std::vector<std::shared_ptr<Transfer>> to_wake_;
  HandlePool pool_;
  sockets::Opened opened_;  // the connections' sockets (driver thread only)
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t on_header(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(buffer, size * n);
  bool wake = false;
  {
    std::lock_guard lock(t->m);
    if (line.starts_with("HTTP/")) {
      // A new header block (after 1xx replies): start over.
      t->response_headers.clear();
      std::size_t sp = line.find(' ');
      t->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (trim(line).empty()) {
      if (t->status >= 200 && !t->head_done) {
        t->head_done = true;
        wake = true;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->response_headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
    }
  }
  if (wake) Driver::wake_soon(t);
  return size * n;
}

size_t on_body(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->aborted.load(std::memory_order_relaxed)) return 0;
  {
    std::lock_guard lock(t->m);
    if (t->data.size() >= kMaxBuffered) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->head_done = true;
    t->data.append(ptr, size * n);
  }
  Driver::wake_soon(t);
  return size * n;
}

// The connection is ready and the request not yet sent: the last moment a
// transfer given up meanwhile can be stopped before the service sees it, and
// where each time the request goes on the wire is counted. libcurl sends a
// request again by itself when the kept connection it went on fails before
// any reply, on the next connection it takes (another kept one too), up to
// five times: the second time is let go only on a new connection after a
// first on a kept one; otherwise the resend is refused here and the driver
// decides (send_again). Driver thread only.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->given_up()) return CURL_PREREQFUNC_ABORT;
  long connects = 0;  // new connections made for this transfer so far
  if (curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK) connects = 0;
  if (t->sends == 0) {
    t->first_on_kept = connects == 0;
    t->sends = 1;
    return CURL_PREREQFUNC_OK;
  }
  if (t->sends == 1 && t->first_on_kept && connects > 0) {
    t->sends = 2;
    return CURL_PREREQFUNC_OK;
  }
  t->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->aborted.load(std::memory_order_relaxed) ? 1 : 0;
}

// Control characters (other than tab) would break or extend the header block.
bool valid_header_text(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// Waits until `ready(t)` holds (checked under the lock) and returns its value.
template <class F>
core::rt::Task<void> wait_for(Transfer& t, F ready) {
  for (;;) {
    {
      std::lock_guard lock(t.m);
      if (ready()) co_return;
    }
    co_await t.notify.wait();
  }
}

// Aborts a transfer unless released (cancelled or failed waits).
struct AbortGuard {
  std::shared_ptr<Transfer> t;
  ~AbortGuard() {
    if (t) {
      t->aborted.store(true);
      Driver::get().remove(t);
    }
  }
};

}  // namespace
}  // namespace detail

// ---- Response ------------------------------------------------------------------

Response::Response(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&& o) noexcept = default;
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    abort();
    t_ = std::move(o.t_);
  }
  return *this;
}
Response::~Response() { abort(); }

void Response::abort() {
  if (!t_) return;
  auto t = std::move(t_);
  bool done;
  {
    std::lock_guard lock(t->m);
    done = t->finished;
  }
  if (!done) {
    t->aborted.store(true);
    detail::Driver::get().remove(std::move(t));
  }
}

long Response::status() const {
  if (!t_) return 0;
  std::lock_guard lock(t_->m);
  return t_->status;
}

std::string Response::status_text() const {
  long s = status();
  auto phrase = reason_phrase(s);
  return fmt::format("{:03} {}", s, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

namespace {

bool header_name_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  if (!t_) return std::nullopt;
  std::lock_guard lock(t_->m);
  std::optional<std::string> found;
  for (const auto& [k, v] : t_->response_headers) {
    if (header_name_equals(k, name)) found = v;
  }
  return found;
}

std::optional<std::string> Response::first_header(std::string_view name) const {
  if (!t_) return std::nullopt;
  std::lock_guard lock(t_->m);
  for (const auto& [k, v] : t_->response_headers) {
    if (header_name_equals(k, name)) return v;
  }
  return std::nullopt;
}

core::rt::Task<core::Result<std::optional<std::string>, HttpError>> Response::chunk() {
  if (!t_) co_return std::optional<std::string>{};
  auto t = t_;
  co_await detail::wait_for(*t, [&] { return !t->data.empty() || t->finished; });
  std::string out;
  bool unpause = false;
  {
    std::lock_guard lock(t->m);
    if (!t->data.empty()) {
      out.swap(t->data);
      unpause = t->paused;
      t->paused = false;
    } else if (t->result != CURLE_OK) {
      co_return core::Err{HttpError{HttpError::Kind::Body, "error reading a body from connection: " + t->error_text}};
    } else {
      co_return std::optional<std::string>{};
    }
  }
  if (unpause) detail::Driver::get().unpause(t);
  co_return std::optional<std::string>(std::move(out));
}

std::string body_limit_text(std::size_t limit) {
  return fmt::format("the response body is larger than request limit: {}", limit);
}

core::rt::Task<core::Result<std::string, HttpError>> Response::bytes(std::size_t limit) {
  std::string all;
  for (;;) {
    auto piece = co_await chunk();
    if (!piece.ok()) co_return core::Err{std::move(piece).error()};
    if (!piece.value()) break;
    if (piece.value()->size() > limit - all.size()) {
      abort();
      co_return core::Err{HttpError{HttpError::Kind::Body, body_limit_text(limit)}};
    }
    if (all.empty()) {
      all = std::move(*piece.value());  // usually the whole body
    } else {
      all += *piece.value();
    }
  }
  co_return all;
}

core::rt::Task<std::string> Response::text() {
  auto body = co_await bytes();
  if (!body.ok()) co_return std::string();
  std::string charset;
  if (auto ct = header("content-type")) {
    std::string lower = *ct;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto p = lower.find("charset="); p != std::string::npos) {
      charset = lower.substr(p + 8);
      if (auto end = charset.find_first_of("; "); end != std::string::npos) charset.resize(end);
      charset.erase(std::remove(charset.begin(), charset.end(), '"'), charset.end());
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "windows-1252") {
    std::string out;
    for (unsigned char c : body.value()) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    co_return out;
  }
  co_return core::utf8::lossy(body.value());
}

// ---- Client ----------------------------------------------------------------------

std::shared_ptr<Client> Client::create() {
  detail::Driver::get();  // set up libcurl and the driver thread once
  return std::shared_ptr<Client>(new Client());
}

core::rt::Task<core::Result<Response, HttpError>> Client::post(std::string url, Headers headers,
                                                               std::string body, Turn turn) const {
  using detail::Transfer;
  auto t = std::make_shared<Transfer>();
  t->answer = turn == Turn::Answer;
  for (const auto& [name, value] : headers) {
    if (!detail::valid_header_text(name) || !detail::valid_header_text(value) || name.empty()) {
      co_return core::Err{HttpError{HttpError::Kind::Request, "builder error: invalid header value"}};
    }
  }
  if (!detail::valid_header_text(url)) {
    co_return core::Err{HttpError{HttpError::Kind::Request, "builder error: invalid URL"}};
  }
  CURL* easy = detail::Driver::get().pool().take();
  if (easy == nullptr) easy = curl_easy_init();
  if (easy == nullptr) co_return core::Err{HttpError{HttpError::Kind::Request, "failed to create a transfer"}};
  t->easy = easy;
  t->body = std::move(body);
  for (const auto& [name, value] : headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  t->headers = curl_slist_append(t->headers, "Expect:");

  // Settings every request shares (a pooled handle was reset).
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // never resend the bearer token elsewhere
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  trust::apply(easy);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, detail::on_header);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, detail::on_body);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, detail::on_progress);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  sockets::install(easy, detail::Driver::get().opened());
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, detail::kIdleConnectionSecs);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);  // fewer, larger pieces for busy streams
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, detail::on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, t.get());

  t->asked = core::rt::CancelToken::current_shared();
  detail::AbortGuard guard{t};
  detail::Driver::get().add(t);
  co_await detail::wait_for(*t, [&] { return t->head_done || t->finished; });
  {
    std::lock_guard lock(t->m);
    if (!t->head_done) {
      guard.t.reset();
      // Refused or ended because the task is being cancelled: not a failure
      // of the service.
      if (t->asked && t->asked->cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
      co_return core::Err{HttpError{HttpError::Kind::Request,
                                    "error sending request: " +
                                        (t->error_text.empty() ? std::string("no response") : t->error_text)}};
    }
  }
  guard.t.reset();
  co_return Response(std::move(t));
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace react::llm::http
