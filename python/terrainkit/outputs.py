"""Writing a user's files so that nothing is lost: the one place for the
temporary names, locks, flushes, renames and messages that the command line
and the Dask store (terrainkit.dask.store) share.

A file is written under a temporary name in the folder of the file it
replaces, flushed to the disk, checked by the writer, and only then renamed
into place; the folder is flushed after the rename.  Any failure, an
interrupting signal included, removes the temporary file and leaves the
target as it was.

A new target (one written with overwrite=False) is put in place by a rename
that cannot replace a file: renameat2(RENAME_NOREPLACE), or, where the file
system lacks it, a hard link followed by removing the temporary name.  Of
two runs that write one new target at the same time, one succeeds; the
other fails with TargetAppeared and removes its own file.

Temporary files are named `.NAME.PID.terrainkit-partial.EXT` and locked
(flock) for as long as their writer runs; every file or folder that a writer
makes beside it (a driver's intermediate copy, its .ovr, .msk or .aux.xml, a
folder that gives a file the name its driver wants) is named by the same
stem, `.NAME.PID.terrainkit-partial.` followed by anything.  A process that
is killed outright cannot remove its own; the next write to the same target
removes those whose lock is free, since their writer no longer runs, with
everything named by their stem, and reports them.

A stop signal (Ctrl-C, SIGTERM, SIGHUP) handled by `stop` unwinds the run as
Ctrl-C does, except while a finished file takes its place (the rename and
what completes it happen whole) and once every output that the run checked
is in place: the run has then done its work, and the signal is only noted.

Problems raise FormatError naming the file, with the cause in words: a full
disk names the folder that is full, a read-only file system is called so.
Messages name parameters (overwrite=True); the command line turns them into
its options.
"""

import contextlib
import errno
import fcntl
import os
import pathlib
import re
import signal
import stat
import sys

from .errors import FormatError, WriteError

PARTIAL_MARK = ".terrainkit-partial"
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


# -- messages ---------------------------------------------------------------

def size_text(count):
    """A number of bytes as people read it: 3.4 MiB, 1.2 GiB."""
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if count >= size:
            return f"{count / size:.1f} {unit}"
    return f"{count} bytes"


def describe_os_error(error, folder, role="the output's folder"):
    """The cause of a failed write in words, naming the folder, and what it
    holds for this run, for the causes that belong to it."""
    code = getattr(error, "errno", None)
    if code == errno.ENOSPC:
        return f"no space left on the device of {folder} ({role})"
    if code == errno.EDQUOT:
        return f"disk quota exceeded on the device of {folder} ({role})"
    if code == errno.EROFS:
        return f"{folder} is on a read-only file system"
    if code == errno.EFBIG:
        return "file too large (the size limit for files of this process was reached)"
    if code in (errno.EACCES, errno.EPERM):
        return f"permission denied in {folder}"
    return getattr(error, "strerror", None) or str(error)


_FOLDER_FAULTS = {errno.ENOSPC: "is full", errno.EDQUOT: "is full",
                  errno.EFBIG: "does not take a file this large",
                  errno.EROFS: "is on a read-only file system",
                  errno.EACCES: "cannot be written to", errno.EPERM: "cannot be written to",
                  errno.EIO: "gave an input/output error"}


def labelled(error, role, folder, action=None):
    """The OSError again, of the same type, saying which folder is full or
    read-only and what was being written; errors of other kinds are left
    as they are."""
    says = _FOLDER_FAULTS.get(error.errno)
    if says is None:
        return error
    doing = f" ({action})" if action else ""
    return type(error)(error.errno, f"{role} {folder} {says}: {os.strerror(error.errno)}{doing}")


@contextlib.contextmanager
def labelled_errors(role, folder, action):
    """Raises an OSError of the block labelled (see `labelled`)."""
    try:
        yield
    except OSError as error:
        raise labelled(error, role, folder, action) from error


def check_folder_writable(folder, role):
    """Refuses up front a folder that nothing can be written to, saying why
    (a labelled OSError): a read-only file system is not a matter of
    permissions."""
    if read_only(folder):
        raise labelled(OSError(errno.EROFS, ""), role, folder)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise labelled(PermissionError(errno.EACCES, ""), role, folder)


def read_only(folder):
    try:
        return bool(os.statvfs(folder).f_flag & os.ST_RDONLY)
    except OSError:
        return False


class TargetExists(FormatError):
    """An output that may not be replaced (overwrite=False) exists; `reason`
    says since when."""

    def __init__(self, path, reason="already exists"):
        self.path, self.reason = path, reason
        super().__init__(f"{path}: {reason}; pass overwrite=True to replace it")


class TargetAppeared(TargetExists, WriteError):
    """A new output was made by another run or program while this run wrote
    its own; this run's file was removed, the other one kept."""

    def __init__(self, path):
        super().__init__(path, "appeared while this run was writing")


# -- flushing, renaming, locking --------------------------------------------

def fsync_path(path, directory=False):
    handle = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if directory else 0))
    try:
        os.fsync(handle)
    finally:
        os.close(handle)


def fsync_folder(path):
    fsync_path(path, directory=True)


def syncfs(path):
    """Writes out what this process left in the page cache for the file
    system of `path` (one flush of the file system costs far less than one
    fsync per file), and reports the write-back errors that the kernel kept
    for it as OSError."""
    import ctypes
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        function = getattr(_libc(), "syncfs", None)
        if function is None:
            os.sync()
            return
        function.argtypes = [ctypes.c_int]
        if function(descriptor) != 0:
            code = ctypes.get_errno()
            raise OSError(code, os.strerror(code), str(path))
    finally:
        os.close(descriptor)


_LIBC = []


def _libc():
    if not _LIBC:
        import ctypes
        _LIBC.append(ctypes.CDLL(None, use_errno=True))
    return _LIBC[0]


_RENAME_NOREPLACE = 1
_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def _renameat2(old, new, flag):
    """renameat2 with `flag`: True when done, False where the system or the
    file system does not offer it; other failures raise OSError (an
    existing `new` under RENAME_NOREPLACE raises FileExistsError)."""
    import ctypes
    function = getattr(_libc(), "renameat2", None)
    if function is None:
        return False
    function.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    if function(_AT_FDCWD, os.fsencode(old), _AT_FDCWD, os.fsencode(new), flag) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    raise OSError(code, os.strerror(code), str(old), None, str(new))


def rename_no_replace(old, new):
    """Renames `old` to `new`, which must not exist: FileExistsError when it
    does, and then `old` is left where it was.  Where the file system lacks
    RENAME_NOREPLACE, a file is hard-linked to the new name (which fails if
    it exists) and its old name removed; a folder, which cannot be linked,
    is renamed after a check, which a caller holding `folder_lock` makes
    safe against other terrainkit runs."""
    if _renameat2(old, new, _RENAME_NOREPLACE):
        return
    if not os.path.isdir(old):
        try:
            os.link(old, new, follow_symlinks=False)
        except FileExistsError:
            raise
        except OSError as error:
            if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EXDEV, errno.EMLINK):
                raise
        else:
            os.unlink(old)
            return
    if os.path.lexists(new):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), str(new))
    os.rename(old, new)


def exchange(old, new):
    """Swaps the two names in one step: True when done, False where the
    file system cannot."""
    return _renameat2(old, new, _RENAME_EXCHANGE)


def try_lock(path):
    """An open descriptor of the file or folder `path` holding an exclusive
    flock on it, or None when another process holds it.  The kernel drops
    the lock when the descriptor is closed or the process ends, however it
    ends."""
    flags = os.O_RDONLY | os.O_CLOEXEC | (os.O_DIRECTORY if os.path.isdir(path) else os.O_NOFOLLOW)
    descriptor = os.open(path, flags)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(descriptor)
        return None
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


@contextlib.contextmanager
def folder_lock(folder):
    """Holds the runs of this package that put files into `folder` apart
    for the block (a blocking flock on the folder)."""
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        os.close(descriptor)


# -- stop signals -----------------------------------------------------------

class Stopped(KeyboardInterrupt):
    """A signal that asks the run to stop (SIGINT, SIGTERM, SIGHUP); it
    unwinds like Ctrl-C, so that every partial file is removed on the way
    out."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def stop_report(signum):
    """The words of the one line that reports a run stopped by `signum`;
    the stop signals raised so far count as handled from then on."""
    _raised.clear()
    return f"stopped by {signal.Signals(signum).name}"


class Run:
    """The outputs that one run checked (check_target), and a stop signal
    that arrived once all of them were in place."""

    def __init__(self):
        self.targets = []
        self.late_signal = None

    @property
    def complete(self):
        return bool(self.targets) and all(target.placed for target in self.targets)


_runs = []
_placing = []
_raised = []


@contextlib.contextmanager
def watching():
    """Yields the Run that records the outputs checked within the block."""
    run = Run()
    _runs.append(run)
    try:
        yield run
    finally:
        _runs.remove(run)


def stop(signum, frame):
    """The handler of the stop signals: raises Stopped, but while a finished
    file takes its place the signal waits until it is there, and once every
    output of the run is in place it is only noted."""
    if _runs and _runs[-1].complete:
        _runs[-1].late_signal = signum
        return
    if _placing:
        _placing[-1].append(signum)
        return
    _raised.append(signum)
    raise Stopped(signum)


def raise_swallowed_stop():
    """Raises Stopped again for a stop signal whose Stopped a package
    swallowed: code that a compiled module runs as it is imported (rasterio's)
    can only report an exception it cannot pass on, and goes on.  Called
    where the run's work would be kept, so that the run stops there."""
    if _raised:
        raise Stopped(_raised[-1])


def quiet_swallowed_stops():
    """Keeps the tracebacks of a Stopped that a package swallowed off the
    standard error (as sys.unraisablehook, and as sys.excepthook, which
    PyErr_Print in a library's callback uses): the signal is recorded, and
    raise_swallowed_stop raises it again, so that the run's report is one
    line."""
    unraisable, excepthook = sys.unraisablehook, sys.excepthook

    def unraisable_hook(report):
        if not isinstance(report.exc_value, Stopped):
            unraisable(report)

    def except_hook(kind, value, trace):
        if not isinstance(value, Stopped):
            excepthook(kind, value, trace)

    sys.unraisablehook, sys.excepthook = unraisable_hook, except_hook


def raised_stop():
    """The last stop signal that `stop` raised as Stopped and that no
    report (stop_report) has handled, if any.  A
    package may turn the Stopped raised while it is imported into an
    ImportError of its own (numpy does, when the signal comes as it loads
    its compiled modules), and the run must still end as stopped."""
    return _raised[-1] if _raised else None


def catch_stop_signals():
    """Sets `stop` as the handler of the stop signals that are not ignored;
    returns the handlers it replaced.  A signal that the process was started
    with ignored stays ignored: nohup ignores SIGHUP so that a run outlives
    its terminal, and a shell ignores SIGINT in the jobs it starts in the
    background so that Ctrl-C meant for the foreground does not reach them."""
    previous = {}
    for number in STOP_SIGNALS:
        if signal.getsignal(number) != signal.SIG_IGN:
            previous[number] = signal.signal(number, stop)
    return previous


@contextlib.contextmanager
def _whole():
    """Holds off the stop signals for the block; one that came meanwhile is
    raised after it, unless the run's outputs are then all in place."""
    held = []
    _placing.append(held)
    try:
        yield
    finally:
        _placing.remove(held)
    if held:
        stop(held[0], None)


# -- targets ----------------------------------------------------------------

def partial_stem(target, pid):
    """The start of the temporary names under which process `pid` writes
    `target` and every file that its format or its driver keeps beside it
    (an Esri grid's .prj, an ENVI .hdr, a COG's intermediate copy and
    overviews): `partial_stem(...) + "."` and anything after it."""
    return f".{target.name}.{pid}{PARTIAL_MARK}"


def companion_name(temporary, extra):
    """A name for a file or folder that a writer makes beside `temporary`
    (the name that `replacing` gave), which the next run removes with it if
    the writer is killed."""
    return temporary.with_name(f"{temporary.name}.{extra}")


def _companions(folder, stem, main):
    """The files beside `main` whose names start with its partial stem."""
    try:
        return [folder / name for name in os.listdir(folder) if name.startswith(stem + ".") and name != main.name]
    except OSError:
        return []


def _partial_pattern(target):
    """Matches every name that a writer of `target` uses (see partial_stem);
    group 1 is the writer's process id."""
    return re.compile(re.escape(f".{target.name}.") + r"(\d+)" + re.escape(PARTIAL_MARK) + r"(\.|$)")


def _remove(path):
    """Removes a file, or a folder that a writer made, with what it holds
    (a link is removed, not followed)."""
    if path.is_dir() and not path.is_symlink():
        import shutil
        shutil.rmtree(path)
    else:
        path.unlink()


class Target:
    """An output checked before any work: the path as named, the file that
    will be written (a symbolic link is written through to the file it
    names), whether it exists and with which mode, whether it may be
    replaced, the partial files of earlier runs that were removed, and
    whether the new file is in place."""

    def __init__(self, path, real, exists, mode, overwrite, removed):
        self.path, self.real, self.exists, self.mode = path, real, exists, mode
        self.overwrite, self.removed, self.placed = overwrite, removed, False

    @property
    def folder(self):
        return self.real.parent

    def check_space(self, needed):
        """Refuses early when the folder has less room than `needed` bytes
        (the file's size when it is known before the work)."""
        check_room(self.path, self.folder, needed, "the output's folder", "the output")


def check_room(name, folder, needed, role, what):
    """Refuses when `folder` has less room than `needed` bytes, naming the
    file (`name`, if any) and the folder's role in the run (the output's
    folder, the scratch folder)."""
    info = os.statvfs(folder)
    free = info.f_bavail * info.f_frsize
    if needed > free:
        raise FormatError(f"{name}: " * (name is not None) + f"not enough space in {folder} ({role}): {what} "
                          f"needs {size_text(needed)}, {size_text(free)} is free")


def check_target(path, *, overwrite, never_over=()):
    """Checks, before any work, that `path` may be written.

    overwrite: whether an existing file may be replaced.
    never_over: paths that the run reads and must never write over (the
        same file by any name), even with overwrite.
    Returns a Target; partial files of earlier runs on it are removed.
    An existing file raises TargetExists when overwrite is False.  The
    Target counts among the outputs of the Run being watched, if any."""
    target = _checked(path, overwrite, never_over)
    if _runs:
        _runs[-1].targets.append(target)
    return target


def _checked(path, overwrite, never_over=()):
    path = pathlib.Path(path)
    if path.is_dir():
        raise FormatError(f"{path}: is a folder; name a file to write")
    folder = path.parent
    if not folder.exists():
        # A parent that is a file makes every path below it fail the same way.
        missing = next((p for p in [folder, *folder.parents] if p.exists()), None)
        if missing is not None and not missing.is_dir():
            raise FormatError(f"{path}: {missing} is a file, not a folder")
        raise FormatError(f"{path}: folder {folder} does not exist")
    if not folder.is_dir():
        raise FormatError(f"{path}: {folder} is a file, not a folder")
    # A link is written through: the new file takes the place of the one it
    # names, in that file's folder.
    real = pathlib.Path(os.path.realpath(path))
    folder = real.parent
    if not folder.is_dir():
        raise FormatError(f"{path}: a link into {folder}, which is not a folder")
    if read_only(folder):
        raise FormatError(f"{path}: cannot write: {folder} is on a read-only file system")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise FormatError(f"{path}: cannot write into folder {folder}: permission denied")
    exists = real.exists()
    mode = None
    if exists:
        for source in never_over:
            if os.path.exists(source) and os.path.samefile(real, source):
                raise FormatError(f"{path}: is the input {source} itself; name another file to write")
        info = real.stat()
        mode = stat.S_IMODE(info.st_mode)
        if not stat.S_ISREG(info.st_mode):
            raise FormatError(f"{path}: is not a regular file; name a file to write")
        if not overwrite:
            raise TargetExists(path)
        # Root may write anything: a file without any write permission is
        # still one its owner meant to keep.
        if not (mode & 0o222) or not os.access(real, os.W_OK):
            raise FormatError(f"{path}: is write-protected (mode {mode:04o}); make it writable to replace it")
    return Target(path, real, exists, mode, overwrite, remove_stale_partials(real))


def remove_stale_partials(real):
    """Removes the partial files of `real` whose writer no longer runs, with
    every file named by their stem; returns the names removed.

    A writer's main temporary file exists from before its first companion
    until after its last one is gone, and holds the writer's lock: a
    companion without it is left over from a writer that was killed while
    it cleaned up."""
    pattern = _partial_pattern(real)
    try:
        names = os.listdir(real.parent)
    except OSError:
        return []
    writers = {}
    for name in names:
        match = pattern.match(name)
        if match:
            writers.setdefault(match.group(1), []).append(name)
    removed = []
    for pid, group in sorted(writers.items(), key=lambda item: int(item[0])):
        main = real.parent / (partial_stem(real, pid) + real.suffix)
        try:
            handle = try_lock(main) if main.name in group else None
        except OSError:
            continue
        if main.name in group and handle is None:
            continue  # its writer still runs
        try:
            with folder_lock(real.parent):
                if handle is None and os.path.lexists(main):
                    continue  # a writer began meanwhile
                for name in sorted(group, key=lambda name: (name != main.name, name)):
                    with contextlib.suppress(FileNotFoundError):
                        _remove(real.parent / name)
                    removed.append(name)
        except OSError:
            pass
        finally:
            if handle is not None:
                os.close(handle)
    return removed


def _new_file_mode(target):
    if target.mode is not None:
        return target.mode
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


@contextlib.contextmanager
def replacing(target, *, sidecars=()):
    """Yields a temporary path beside the file that `target` (a Target or a
    path) names, with the same extension.  The block writes the file there
    and checks it; when the block ends without error, the file is flushed to
    the disk, given the mode of the file it replaces (or of a new file), and
    renamed into place, and the folder is flushed.  Files that the format
    wrote beside the temporary one (named as it is, with another extension)
    are renamed beside the target first.  Sidecar files of the target (such
    as `.aux.xml`) are removed then, since they describe the old content.

    A target that may not be replaced (overwrite=False) and that another run
    or program made meanwhile is kept: TargetAppeared is raised.  On any
    error or interrupt the temporary file is removed and the target is left
    as it was; an OSError becomes a WriteError naming its cause."""
    if not isinstance(target, Target):
        target = _checked(target, overwrite=True)
    real, path = target.real, target.path
    stem = partial_stem(real, os.getpid())
    temporary = real.parent / (stem + real.suffix)
    try:
        handle = os.open(temporary, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    except OSError as error:
        raise WriteError(f"{path}: cannot write: {describe_os_error(error, real.parent)}") from None
    try:
        # Held until the rename: a later run sees that this writer lives.
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        yield temporary
        raise_swallowed_stop()
        fsync_path(temporary)
        os.chmod(temporary, _new_file_mode(target))
        with _whole():
            _place(target, stem, temporary, sidecars)
    except BaseException as error:
        for leftover in [temporary, *_companions(real.parent, stem, temporary)]:
            with contextlib.suppress(OSError):
                _remove(leftover)
        if isinstance(error, OSError):
            raise WriteError(f"{path}: cannot write: {describe_os_error(error, real.parent)}") from None
        raise
    finally:
        os.close(handle)


def _place(target, stem, temporary, sidecars):
    """Renames the flushed file and its companions into place.  Runs of this
    package that place files in one folder take turns, so that a run that
    may not replace the target finds it there before it has moved any
    companion; the rename that cannot replace guards against other
    programs."""
    real = target.real
    base = real.name[:-len(real.suffix)] if real.suffix else real.name
    with folder_lock(real.parent):
        if not target.overwrite and os.path.lexists(real):
            raise TargetAppeared(target.path)
        for companion in _companions(real.parent, stem, temporary):
            fsync_path(companion)
            os.replace(companion, real.parent / (base + companion.name[len(stem):]))
        if target.overwrite:
            os.replace(temporary, real)
        else:
            try:
                rename_no_replace(temporary, real)
            except FileExistsError:
                raise TargetAppeared(target.path) from None
        target.placed = True
    for suffix in sidecars:
        with contextlib.suppress(FileNotFoundError):
            pathlib.Path(f"{real}{suffix}").unlink()
    fsync_folder(real.parent)
