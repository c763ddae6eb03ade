"""Exceptions travelling through generators, finally blocks and context managers."""
import contextlib


class Resource:
    def __init__(self, name, log):
        self.name, self.log = name, log

    def __enter__(self):
        self.log.append("enter " + self.name)
        return self

    def __exit__(self, kind, value, traceback):
        self.log.append("exit {} {}".format(self.name, kind.__name__ if kind else None))
        return kind is KeyError  # swallows KeyError only


def numbers(log):
    try:
        for number in range(5):
            try:
                yield number
            finally:
                log.append("after yield {}".format(number))
        raise ValueError("exhausted")
    finally:
        log.append("generator finally")


def delegating(log):
    result = yield from numbers(log)
    return result


@contextlib.contextmanager
def managed(log):
    log.append("managed start")
    try:
        yield "value"
    except ZeroDivisionError as error:
        log.append("managed caught " + str(error))
    finally:
        log.append("managed end")


def thrower(log):
    while True:
        try:
            received = yield
            log.append("received {}".format(received))
        except RuntimeError as error:
            log.append("thrown " + str(error))


def main():
    log = []
    try:
        for value in delegating(log):
            log.append("got {}".format(value))
    except ValueError as error:
        log.append("caught " + str(error))

    generator = numbers(log)
    next(generator)
    generator.close()

    with managed(log) as value:
        log.append("inside " + value)
        1 / 0

    with Resource("outer", log):
        with Resource("inner", log):
            raise KeyError("swallowed")

    coroutine = thrower(log)
    next(coroutine)
    coroutine.send(1)
    coroutine.throw(RuntimeError("boom"))
    coroutine.send(2)
    coroutine.close()

    try:
        try:
            raise OSError("first")
        except OSError as first:
            raise LookupError("second") from first
    except LookupError as error:
        log.append("chained {} <- {}".format(error, error.__cause__))

    def returns_in_finally():
        try:
            return "try"
        finally:
            log.append("finally runs")

    log.append(returns_in_finally())
    for line in log:
        print(line)


main()
