"""sys.exit from deep inside traced code, with finally blocks on the way out."""
import sys


def leave(code):
    try:
        print("leaving with", code)
        sys.exit(code)
    finally:
        print("finally in leave")


def middle():
    try:
        leave(3)
    finally:
        print("finally in middle")


middle()
print("never printed")
