// A mutex for state that Python code may run under. A thread that finds it
// taken lets go of the interpreter lock while it waits, so a holder that
// needs the interpreter lock to finish can always get it.
#pragma once

#include <Python.h>

#include <mutex>

namespace velk {

class GilFriendlyMutex {
 public:
  void lock() {
    if (mutex_.try_lock()) return;
    PyThreadState* thread = PyEval_SaveThread();
    mutex_.lock();
    // When the interpreter ends this thread at shutdown inside
    // PyEval_RestoreThread (pthread_exit unwinds the stack), the mutex must
    // not stay taken by a thread that no longer exists.
    UnlockUnlessKept unlock_on_exit{mutex_};
    PyEval_RestoreThread(thread);
    unlock_on_exit.keep();
  }
  void unlock() { mutex_.unlock(); }

  // In a child process after fork: the mutex may have been held by a thread
  // that does not exist in the child.
  void reset_after_fork() { new (&mutex_) std::mutex(); }

 private:
  class UnlockUnlessKept {
   public:
    explicit UnlockUnlessKept(std::mutex& mutex) noexcept : mutex_(mutex) {}
    ~UnlockUnlessKept() {
      if (!kept_) mutex_.unlock();
    }
    UnlockUnlessKept(const UnlockUnlessKept&) = delete;
    UnlockUnlessKept& operator=(const UnlockUnlessKept&) = delete;
    void keep() noexcept { kept_ = true; }

   private:
    std::mutex& mutex_;
    bool kept_ = false;
  };

  std::mutex mutex_;
};

}  // namespace velk
