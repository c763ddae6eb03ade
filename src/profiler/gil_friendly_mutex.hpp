// A mutex for state that Python code may run under. A thread that finds it
// taken lets go of the interpreter lock while it waits, so a holder that
// needs the interpreter lock to finish can always get it.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <mutex>

namespace velk {

class GilFriendlyMutex {
 public:
  void lock() {
    if (mutex_.try_lock()) return;
    PyThreadState* thread = PyEval_SaveThread();
    mutex_.lock();
    try {
      PyEval_RestoreThread(thread);
    } catch (const abi::__forced_unwind&) {
      // The interpreter is ending this thread at shutdown: the mutex must
      // not stay taken by a thread that no longer exists.
      mutex_.unlock();
      throw;
    }
  }
  void unlock() { mutex_.unlock(); }

  // In a child process after fork: the mutex may have been held by a thread
  // that does not exist in the child.
  void reset_after_fork() { new (&mutex_) std::mutex(); }

 private:
  std::mutex mutex_;
};

}  // namespace velk
