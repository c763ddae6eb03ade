"""An exception that nobody catches ends the program with status 1."""


def fail(value):
    if value > 2:
        raise RuntimeError("value too large: {}".format(value))
    return fail(value + 1)


print("before")
fail(0)
