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
    Py_BEGIN_ALLOW_THREADS
    mutex_.lock();
    Py_END_ALLOW_THREADS
  }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace velk
