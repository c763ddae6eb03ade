"""Threads sharing a queue and a lock; results printed in a fixed order."""
import queue
import threading

results = {}
lock = threading.Lock()
work = queue.Queue()


def fib(number):
    return number if number < 2 else fib(number - 1) + fib(number - 2)


def consumer():
    while True:
        item = work.get()
        if item is None:
            work.task_done()
            return
        value = fib(item)
        with lock:
            results[item] = value
        work.task_done()


threads = [threading.Thread(target=consumer) for _ in range(4)]
for thread in threads:
    thread.start()
for item in range(18):
    work.put(item)
for _ in threads:
    work.put(None)
work.join()
for thread in threads:
    thread.join()
local = threading.local()
local.value = "main"


def reads_local():
    local.value = threading.current_thread().name
    return local.value


thread = threading.Thread(target=reads_local, name="reader")
thread.start()
thread.join()
print(sorted(results.items()))
print(local.value)
