"""Objects are finalized at the same moments with or without a profiler."""
import gc


class Noisy:
    def __init__(self, name, log):
        self.name, self.log = name, log

    def __del__(self):
        self.log.append("del " + self.name)


def short_lived(log):
    local = Noisy("local", log)
    log.append("in function")
    return len(local.name)


def generator(log):
    held = Noisy("generator", log)
    yield held.name
    yield "second"


def main():
    log = []
    short_lived(log)
    log.append("after function")
    gen = generator(log)
    next(gen)
    del gen
    log.append("after generator")
    cycle = Noisy("cycle", log)
    cycle.self = cycle
    del cycle
    gc.collect()
    log.append("after collect")
    print(log)


main()
