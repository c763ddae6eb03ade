"""``velk run``: a program run as ``python`` would run it, recorded.

The program is a script (``velk run script.py args``) or a module
(``velk run -m package.module args``), and sees what it would see under
``python``: ``sys.argv``, ``sys.path[0]`` (the script's directory, or the
current directory for a module), an absolute ``__file__``, ``__name__ ==
"__main__"``, its own exit status and a traceback without velk's frames. A
script that does not compile is reported as ``python`` reports it, before
anything is recorded.

SIGTERM and SIGHUP save the trace and then end the process as the signal
would have; a handler the program installs wins. Ctrl-C during a save is
held until the save is over (a second one sends the records to a file of
unsaved records instead), and the trace is saved before ``os.exec*``
replaces the process image.
"""

from __future__ import annotations

import builtins
import importlib
import importlib.machinery
import importlib.util
import os
import runpy
import signal
import sys
import threading
import traceback
import types
from typing import Any, Callable, List, Optional, TextIO

from .utils import say
from .storage import shown

__all__ = ["Program", "RunError", "exit_status", "run_recorded"]

_OWN_DIRECTORY = os.path.dirname(os.path.abspath(__file__))
_RUNPY_FILE = os.path.abspath(runpy.__file__) if getattr(runpy, "__file__", None) else None


class RunError(Exception):
    """The program cannot be run; reported as one line, status 2."""


class Program:
    """What to run: a script path or a module name, and its arguments."""

    def __init__(self, script: Optional[str], module: Optional[str], args: List[str]) -> None:
        self.script = script
        self.module = module
        self.args = list(args)
        self._code: Any = None  # the compiled script, when it is a file

    @property
    def label(self) -> str:
        """How the program is named in its trace's source."""
        return "-m " + self.module if self.module is not None else str(self.script)

    def prepare(self, stderr: TextIO) -> Optional[int]:
        """Finds and compiles the program before anything is recorded.

        Returns None when it can run, or the exit status of a program that
        does not compile (its error printed as ``python`` prints it).
        Raises ``RunError`` when there is nothing to run.
        """
        if self.module is not None:
            return self._prepare_module(stderr)
        script = self.script
        assert script is not None
        if os.path.isdir(script) or (os.path.isfile(script) and _is_zip_archive(script)):
            # A directory or an archive runs its __main__ module, as python runs it.
            if not _has_main_module(script):
                raise RunError("can't find '__main__' module in {!r}".format(shown(script)))
            return None
        if not os.path.isfile(script):
            raise RunError("no such script: {}".format(shown(script)))
        try:
            with open(script, "rb") as handle:
                source = handle.read()
        except OSError as error:
            raise RunError("cannot read {} ({})".format(shown(script), error.strerror or error)) from None
        try:
            self._code = compile(source, os.path.abspath(script), "exec", dont_inherit=True)
        except (SyntaxError, ValueError) as error:
            traceback.print_exception(type(error), error, None, file=stderr)
            return 1
        return None

    def _prepare_module(self, stderr: TextIO) -> Optional[int]:
        name = self.module
        assert name is not None
        saved_path = list(sys.path)
        sys.path[:1] = [self.first_path()]  # where python -m looks first
        try:
            return self._find_module(name, stderr)
        finally:
            sys.path[:] = saved_path

    def _find_module(self, name: str, stderr: TextIO) -> Optional[int]:
        try:
            spec = importlib.util.find_spec(name)
            if spec is not None and spec.submodule_search_locations is not None:
                spec = importlib.util.find_spec(name + ".__main__")
        except SyntaxError as error:
            traceback.print_exception(type(error), error, None, file=stderr)
            return 1
        except (ImportError, ValueError) as error:
            raise RunError("no module named {} ({})".format(name, error)) from None
        if spec is None or spec.loader is None:
            raise RunError("no module named {}".format(name))
        get_code = getattr(spec.loader, "get_code", None)
        if get_code is not None:
            try:
                get_code(spec.name)
            except SyntaxError as error:
                traceback.print_exception(type(error), error, None, file=stderr)
                return 1
            except Exception:
                pass  # run_module reports it as python -m would
        return None

    def run(self) -> None:
        """Runs the program in this process, as ``__main__``."""
        if self.module is not None:
            sys.argv = [self.module] + self.args  # run_module puts the module's file first
            runpy.run_module(self.module, run_name="__main__", alter_sys=True)
        else:
            script = self.script
            assert script is not None
            sys.argv = [script] + self.args
            if self._code is None:  # a directory or an archive
                runpy.run_path(script, run_name="__main__")
            else:
                self._run_script(os.path.abspath(script))

    def _run_script(self, path: str) -> None:
        # As python runs a script: a fresh __main__ whose __file__ is
        # absolute (the program may change directory and look next to
        # itself), and sys.argv[0] as it was given.
        main = types.ModuleType("__main__")
        main.__dict__.update(
            __file__=path,
            __cached__=None,
            __loader__=importlib.machinery.SourceFileLoader("__main__", path),
            __spec__=None,
            __package__=None,
            __builtins__=builtins,
        )
        saved = sys.modules.get("__main__")
        sys.modules["__main__"] = main
        try:
            exec(self._code, main.__dict__)
        finally:
            if saved is not None:
                sys.modules["__main__"] = saved

    def first_path(self) -> str:
        """``sys.path[0]`` as python sets it for this program."""
        if self.module is not None:
            return os.getcwd()
        script = os.path.abspath(str(self.script))
        return script if os.path.isdir(script) or not os.path.isfile(script) else os.path.dirname(script)


# An archive ends in its end-of-central-directory record: this signature,
# 18 bytes more and a comment of at most 64 KiB, which zipfile looks for in
# the last 64 KiB + 22 bytes of the file.
_ZIP_END_SIGNATURE = b"PK\x05\x06"
_ZIP_END_SEARCHED = (1 << 16) + 22


def _is_zip_archive(path: str) -> bool:
    """``zipfile.is_zipfile(path)``; zipfile (and pathlib, which it
    imports) is imported only for a file whose end holds the signature of
    an archive, so that a script runs without them, as under python."""
    try:
        with open(path, "rb") as handle:
            size = handle.seek(0, os.SEEK_END)
            handle.seek(max(size - _ZIP_END_SEARCHED, 0))
            if _ZIP_END_SIGNATURE not in handle.read():
                return False
    except OSError:
        return False  # what zipfile says of a file it cannot read
    import zipfile

    return zipfile.is_zipfile(path)


def _has_main_module(path: str) -> bool:
    """Whether python would find a ``__main__`` module in the directory or
    archive ``path`` (runpy looks for it the same way)."""
    import pkgutil

    importer = pkgutil.get_importer(path)
    if importer is None:
        return False
    find_spec = getattr(importer, "find_spec", None)
    if find_spec is not None:
        return find_spec("__main__") is not None
    return importer.find_module("__main__") is not None  # type: ignore[attr-defined]  # zipimport before 3.10


def exit_status(code: Any, stderr: Optional[TextIO]) -> int:
    """The status Python would exit with for ``sys.exit(code)``; any other
    value than a number is printed to ``stderr`` first, as Python prints it."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    _write_to(stderr, lambda stream: print(code, file=stream))
    return 1


def _write_to(stream: Optional[TextIO], write: Callable[[TextIO], None]) -> None:
    # The program's stderr may be gone (closed, None): Python then exits
    # with the same status without a word, and so does velk.
    if stream is None:
        return
    try:
        write(stream)
        stream.flush()
    except Exception:
        pass


def _is_runner_frame(filename: str) -> bool:
    path = os.path.abspath(filename) if filename and not filename.startswith("<") else filename
    if path == _RUNPY_FILE or filename.startswith("<frozen runpy"):
        return True
    return os.path.dirname(path) == _OWN_DIRECTORY


def print_program_traceback(error: BaseException, stderr: Optional[TextIO]) -> None:
    """The traceback as ``python`` prints it: velk's and runpy's frames,
    which only run the program, are left out."""
    tb = error.__traceback__
    while tb is not None and _is_runner_frame(tb.tb_frame.f_code.co_filename):
        tb = tb.tb_next
    _write_to(stderr, lambda stream: traceback.print_exception(type(error), error, tb, file=stream))


def _join_threads() -> None:
    # The interpreter waits for non-daemon threads before it exits; the
    # trace should hold what they do too.
    current = threading.current_thread()
    for thread in threading.enumerate():
        if thread is not current and not thread.daemon and thread is not threading.main_thread():
            thread.join()


class SaveInterrupted(KeyboardInterrupt):
    """A second Ctrl-C while velk saves: the save stops waiting for the
    database, and the records go to a file of unsaved records instead."""


class _HeldInterrupts:
    """SIGINT while velk saves, in the main thread.

    The first one is held: the save goes on, and the signal is acted on once
    it is over, as the handler then in place says (Python's default one
    raises KeyboardInterrupt, which ends ``velk run`` with status 130). A
    second one raises ``SaveInterrupted`` into the save (into the call that
    ``around`` makes), which then writes the records to a file of unsaved
    records; any further one waits for that. An ignored SIGINT stays
    ignored. Python runs signal handlers in the main thread only: a save in
    another thread is never interrupted.
    """

    def __init__(self) -> None:
        self.count = 0
        self._interruptible = False
        self._raised = False
        self._previous: Any = None
        self._installed = False

    def hold(self) -> None:
        try:
            previous = signal.getsignal(signal.SIGINT)
            if previous is None or previous == signal.SIG_IGN:
                return  # ignored, or a handler set outside Python: left as it is
            signal.signal(signal.SIGINT, self._handle)
        except (OSError, RuntimeError, ValueError):
            return  # not the main thread
        self._previous = previous
        self._installed = True

    def _handle(self, number: int, frame: Any) -> None:
        self.count += 1
        if self.count == 1:
            say(
                "velk: saving the trace first; press Ctrl-C again to stop waiting for the database"
                " and keep the records in a file"
            )
        elif self._interruptible and not self._raised:
            self._raised = True
            raise SaveInterrupted()

    def around(self, save: Callable[[], None]) -> None:
        """Calls ``save``, the part of the work that a second Ctrl-C stops."""
        self._interruptible = True
        try:
            save()
        finally:
            self._interruptible = False

    def release(self) -> None:
        """Puts the handler of before back."""
        if not self._installed:
            return
        self._installed = False
        try:
            if signal.getsignal(signal.SIGINT) == self._handle:
                signal.signal(signal.SIGINT, self._previous)
        except (OSError, RuntimeError, ValueError):
            pass

    def deliver(self) -> None:
        """Acts on a held Ctrl-C as the handler now in place says (which may
        raise KeyboardInterrupt, or end the process)."""
        if self.count:
            self.count = 0
            signal.raise_signal(signal.SIGINT)


class SaveOnSignal:
    """Every save of ``velk run`` (at the end, on a signal, before the
    process image is replaced), with the signals that come meanwhile.

    SIGTERM and SIGHUP save the trace and then end the process as the
    signal would have (its default action: the parent sees the same status
    as without velk). A handler is installed only for a signal whose
    disposition is the default one: an ignored SIGHUP (``nohup``) stays
    ignored, and a handler the program installs replaces this one. Python
    runs the handler in the main thread between two bytecodes, which may be
    in the middle of velk's own save: then the save goes on and the signal
    is acted on after it. SIGINT during a save is held (see
    ``_HeldInterrupts``).
    """

    SIGNALS = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))

    def __init__(self, stop: Callable[[], None], save: Callable[[], None]) -> None:
        self._stop = stop
        self._save = save
        self.pending: Optional[int] = None
        self.saving = False
        self.saved = False
        self._installed: List[int] = []

    def install(self) -> None:
        for number in self.SIGNALS:
            try:
                if signal.getsignal(number) == signal.SIG_DFL:
                    signal.signal(number, self._handle)
                    self._installed.append(number)
            except (OSError, RuntimeError, ValueError):
                pass  # not the main thread, or a signal this system lacks

    def uninstall(self) -> None:
        for number in self._installed:
            try:
                if signal.getsignal(number) == self._handle:
                    signal.signal(number, signal.SIG_DFL)
            except (OSError, RuntimeError, ValueError):
                pass
        self._installed = []

    def _handle(self, number: int, frame: Any) -> None:
        if self.pending is None:
            self.pending = number
        if self.saving:
            return  # the save under way finishes first; see _saving()
        if not self.saved:
            self._stop()
            self.save()
        self.die()

    def save(self) -> None:
        """The last save, once; a signal that comes meanwhile is acted on after it."""
        self.finish(lambda: 0)

    def finish(self, ended: Callable[[], int]) -> int:
        """After the program: ``ended()`` (which stops recording and returns
        the program's exit status), then the last save, both with the
        signals of a save held. Returns the status; a held Ctrl-C is acted on
        at the end (by default a KeyboardInterrupt)."""
        status = 0

        def work(interrupts: _HeldInterrupts) -> None:
            nonlocal status
            try:
                status = ended()
                interrupts.around(self._save)
            finally:
                self.saved = True

        if not (self.saved or self.saving):
            self._saving(work)
        return status

    def save_now(self) -> None:
        """A save while the program goes on (it is about to replace its
        process image); the signals of a save are held meanwhile."""
        if not (self.saved or self.saving):
            self._saving(lambda interrupts: interrupts.around(self._save))

    def _saving(self, work: Callable[[_HeldInterrupts], None]) -> None:
        self.saving = True
        interrupts = _HeldInterrupts()
        interrupts.hold()
        try:
            try:
                work(interrupts)
            except SaveInterrupted:
                pass  # it came once the database had the trace: what was saved stays saved
        finally:
            self.saving = False
            interrupts.release()
        if self.pending is not None:
            self.die()
        interrupts.deliver()

    def die(self) -> None:
        number = self.pending
        if number is None:
            return
        try:
            sys.stderr.flush()
        except Exception:
            pass
        try:
            signal.signal(number, signal.SIG_DFL)
        except ValueError:
            # A save before os.exec* in another thread than the main one,
            # from where Python's handler cannot be taken back: the process
            # ends with the status a shell shows for the signal.
            os._exit(128 + number)
        if hasattr(signal, "pthread_sigmask"):
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [number])
        os.kill(os.getpid(), number)
        # Only reached if the signal could not end the process.
        os._exit(128 + number)


class _SaveBeforeExec:
    """An audit hook that saves the trace before ``os.exec*`` replaces the
    process image.

    ``os.execv`` and ``os.execve``, which every ``os.exec*`` function ends
    in, raise the audit event "os.exec" in the calling thread just before
    the image is replaced. The trace is saved there (into the database, or
    a file of unsaved records) and recording goes on: should the call fail,
    the program carries on and the rest of its trace is saved at its end.
    The program's ``os`` module is left as it is. An audit hook cannot be
    removed: one is added per process, the first time it is needed, and it
    does nothing while no run is armed.
    """

    def __init__(self) -> None:
        self.save: Optional[Callable[[], None]] = None
        self.added = False

    def __call__(self, event: str, args: Any) -> None:
        if event != "os.exec":
            return
        save = self.save
        if save is None:
            return
        try:
            save()
        except Exception:
            pass  # the program's exec goes ahead whatever the save did

    def arm(self, save: Callable[[], None]) -> None:
        if not self.added:
            try:
                sys.addaudithook(self)
            except Exception:
                return  # another hook refused: the trace is saved at the end only
            self.added = True
        self.save = save

    def disarm(self) -> None:
        self.save = None


_save_before_exec = _SaveBeforeExec()


def _ended(profiler: Any, outcome: Optional[BaseException]) -> int:
    """Stops recording and says how the program ended, as python would
    (to the program's own stderr as it left it); returns its exit status."""
    profiler.stop()
    if outcome is None:
        return 0
    if isinstance(outcome, SystemExit):
        return exit_status(outcome.code, sys.stderr)
    print_program_traceback(outcome, sys.stderr)
    return 130 if isinstance(outcome, KeyboardInterrupt) else 1


def run_recorded(program: Program, profiler: Any, save: Callable[[], None]) -> int:
    """Runs ``program`` with ``profiler`` recording, saves with ``save`` when
    it ends (also by an exception or a signal, and before it replaces its
    process image) and returns its exit status. Raises ``RunError`` when
    recording cannot start."""
    on_signal = SaveOnSignal(profiler.stop, save)
    saved_argv = sys.argv
    saved_path0 = sys.path[0] if sys.path else None
    saved_main = sys.modules.get("__main__")
    first = program.first_path()
    if sys.path:
        sys.path[0] = first
    else:
        sys.path.append(first)
    try:
        try:
            profiler.start()
        except ImportError as error:
            raise RunError("the native module velk._velk cannot be loaded ({})".format(error)) from None
        except Exception as error:
            raise RunError("recording cannot start ({}: {})".format(type(error).__name__, error)) from None
        on_signal.install()
        _save_before_exec.arm(on_signal.save_now)
        outcome: Optional[BaseException] = None
        try:
            program.run()
            _join_threads()
        except BaseException as error:
            outcome = error
        try:
            return on_signal.finish(lambda: _ended(profiler, outcome))
        except KeyboardInterrupt:
            return 130  # a Ctrl-C held during the save
    finally:
        _save_before_exec.disarm()
        on_signal.uninstall()
        sys.argv = saved_argv
        if saved_path0 is not None and sys.path:
            sys.path[0] = saved_path0
        if saved_main is not None:
            sys.modules["__main__"] = saved_main
