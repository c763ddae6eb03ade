// With one trace per test: where the tests begin and end, which threads
// belong to which test, and what was recorded outside them. Read and
// changed with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <unordered_map>

#include "utils/ref.hpp"

namespace velk {

struct TestBoundaries {
  // Tests started so far, and whether one is running (between its
  // "start_test" and its "end_test").
  uint64_t test_serial = 0;
  bool inside_test = false;
  unsigned long test_thread = 0;  // the thread that started the running test
  // With threading: the code of threading.Thread.start, and the test serial
  // (0 outside tests) at which each Thread object not yet running was
  // started, by address, until the thread's first event claims it.
  OwnedRef thread_start_code;
  std::unordered_map<const void*, uint64_t> thread_start_serials;
  // The records made outside any test and dropped (see
  // RecordingOptions::keep_outside_tests), and the records of threads that
  // outlived their test.
  uint64_t records_outside_tests = 0;
  uint64_t leaked_thread_records = 0;
};

}  // namespace velk
