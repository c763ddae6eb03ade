"""A thread renamed after it started sees its new name."""
import threading

started = threading.Event()
renamed = threading.Event()
seen = []


def body():
    seen.append(threading.current_thread().name)
    started.set()
    renamed.wait()
    seen.append(threading.current_thread().name)
    helper()


def helper():
    seen.append("helper in " + threading.current_thread().name)


thread = threading.Thread(target=body, name="before")
thread.start()
started.wait()
thread.name = "after"
renamed.set()
thread.join()
threading.current_thread().name = "main-renamed"
helper()
print(seen)
