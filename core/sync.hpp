// Locks that a forked child can always take.
//
// After fork() only the forking thread exists in the child; a lock another
// thread of the parent held stays held forever, and a condition variable
// with parent waiters can block a signaller. Each lock here remembers the
// fork generation it was made (or last renewed) in: the first thread of a
// later generation that takes it makes it anew in place, once, while other
// threads of that generation wait the few instructions that takes.
//
// A lock the forking thread itself holds across the fork (a fork handler's
// prepare step, say) stays held in the child until that thread lets it go;
// no other thread may take it before then.
//
// Mutex and SharedMutex meet the standard Lockable / SharedLockable
// requirements (std::lock_guard, std::unique_lock, std::shared_lock,
// std::scoped_lock); CondVar waits with a std::unique_lock<Mutex>.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace core::sync {

// Counts the forks this process came out of as a child. The count moves
// before any other fork handler of the module runs in the child.
std::uint64_t generation() noexcept;

namespace detail {

extern std::atomic<std::uint64_t> g_generation;

// The generation an object was made or last renewed in.
class Stamp {
 public:
  Stamp() noexcept : made_(g_generation.load(std::memory_order_relaxed)) {}
  Stamp(const Stamp&) = delete;
  Stamp& operator=(const Stamp&) = delete;

  // Runs `remake(object)` first when the object is from an earlier generation.
  void refresh(void (*remake)(void*), void* object) noexcept {
    const std::uint64_t now = g_generation.load(std::memory_order_relaxed);
    if (made_.load(std::memory_order_acquire) != now) [[unlikely]] renew(now, remake, object);
  }

 private:
  void renew(std::uint64_t now, void (*remake)(void*), void* object) noexcept;

  // A generation, with kRenewing set while one thread remakes the object.
  std::atomic<std::uint64_t> made_;
};

}  // namespace detail

class CondVar;

class Mutex {
 public:
  Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    fresh();
    m_.lock();
  }
  bool try_lock() {
    fresh();
    return m_.try_lock();
  }
  void unlock() { m_.unlock(); }

 private:
  friend class CondVar;
  void fresh() noexcept { stamp_.refresh(&remake, this); }
  static void remake(void* self) noexcept;

  detail::Stamp stamp_;
  std::mutex m_;
};

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() {
    fresh();
    m_.lock();
  }
  bool try_lock() {
    fresh();
    return m_.try_lock();
  }
  void unlock() { m_.unlock(); }
  void lock_shared() {
    fresh();
    m_.lock_shared();
  }
  bool try_lock_shared() {
    fresh();
    return m_.try_lock_shared();
  }
  void unlock_shared() { m_.unlock_shared(); }

 private:
  void fresh() noexcept { stamp_.refresh(&remake, this); }
  static void remake(void* self) noexcept;

  detail::Stamp stamp_;
  std::shared_mutex m_;
};

// A condition variable for a Mutex, with the interface of
// std::condition_variable.
class CondVar {
 public:
  CondVar() noexcept = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept {
    fresh();
    cv_.notify_one();
  }
  void notify_all() noexcept {
    fresh();
    cv_.notify_all();
  }

  void wait(std::unique_lock<Mutex>& lock) {
    fresh();
    Inner inner(lock);
    cv_.wait(inner.lock);
  }
  template <class Pred>
  void wait(std::unique_lock<Mutex>& lock, Pred pred) {
    while (!pred()) wait(lock);
  }

  template <class C, class D>
  std::cv_status wait_until(std::unique_lock<Mutex>& lock, const std::chrono::time_point<C, D>& at) {
    fresh();
    Inner inner(lock);
    return cv_.wait_until(inner.lock, at);
  }
  template <class C, class D, class Pred>
  bool wait_until(std::unique_lock<Mutex>& lock, const std::chrono::time_point<C, D>& at, Pred pred) {
    while (!pred()) {
      if (wait_until(lock, at) == std::cv_status::timeout) return pred();
    }
    return true;
  }

  template <class R, class P>
  std::cv_status wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<R, P>& d) {
    fresh();
    Inner inner(lock);
    return cv_.wait_for(inner.lock, d);
  }
  template <class R, class P, class Pred>
  bool wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<R, P>& d, Pred pred) {
    fresh();
    Inner inner(lock);
    return cv_.wait_for(inner.lock, d, std::move(pred));
  }

 private:
  // The Mutex's own std::mutex, held by `outer`, lent for one wait.
  struct Inner {
    explicit Inner(std::unique_lock<Mutex>& outer) : lock(outer.mutex()->m_, std::adopt_lock) {}
    ~Inner() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  void fresh() noexcept { stamp_.refresh(&remake, this); }
  static void remake(void* self) noexcept;

  detail::Stamp stamp_;
  std::condition_variable cv_;
};

}  // namespace core::sync
