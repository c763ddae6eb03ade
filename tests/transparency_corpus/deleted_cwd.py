"""The current directory is deleted while the program runs."""
import os
import tempfile


def inside(depth):
    if depth == 0:
        return os.path.basename(__file__)
    return inside(depth - 1)


def main():
    start = os.getcwd()
    doomed = tempfile.mkdtemp(prefix="velk-doomed-")
    os.chdir(doomed)
    os.rmdir(doomed)
    print(inside(3))
    try:
        os.getcwd()
    except FileNotFoundError:
        print("current directory is gone")
    print([inside(n) for n in range(2)])
    return start


main()
print("done")
