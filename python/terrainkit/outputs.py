"""Writing a user's file so that nothing is lost.

A file is written under a temporary name in the folder of the file it
replaces, flushed to the disk, checked by the writer, and only then renamed
into place; the folder is flushed after the rename.  Any failure, an
interrupting signal included, removes the temporary file and leaves the
target as it was.

Temporary files are named `.NAME.PID.terrainkit-partial.EXT` and locked
(flock) for as long as their writer runs.  A process that is killed outright
cannot remove its own; the next write to the same target removes those whose
lock is free, since their writer no longer runs, and reports them.

Problems raise FormatError naming the file, with the cause in words: a full
disk names the folder that is full, a read-only file system is called so.
"""

import contextlib
import dataclasses
import errno
import fcntl
import os
import pathlib
import re
import stat

from .errors import FormatError, WriteError

PARTIAL_MARK = ".terrainkit-partial"


def partial_stem(target, pid):
    """The start of the temporary names under which process `pid` writes
    `target` and the files that its format keeps beside it (an Esri grid's
    .prj, an ENVI .hdr)."""
    return f".{target.name}.{pid}{PARTIAL_MARK}"


def partial_name(target, pid):
    """The temporary name under which `target` is written by process `pid`."""
    return partial_stem(target, pid) + target.suffix


def _companions(folder, stem, main):
    """The files beside `main` whose names start with its partial stem."""
    try:
        return [folder / name for name in os.listdir(folder) if name.startswith(stem + ".") and name != main.name]
    except OSError:
        return []


def _partial_pattern(target):
    return re.compile(re.escape(f".{target.name}.") + r"(\d+)" + re.escape(PARTIAL_MARK + target.suffix) + "$")


def size_text(count):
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


def _read_only(folder):
    try:
        return bool(os.statvfs(folder).f_flag & os.ST_RDONLY)
    except OSError:
        return False


@dataclasses.dataclass
class Target:
    """An output checked before any work: the path as named, the file that
    will be written (a symbolic link is written through to the file it
    names), whether it exists and with which mode, whether it may be
    replaced, and the partial files of earlier runs that were removed."""

    path: pathlib.Path
    real: pathlib.Path
    exists: bool
    mode: int
    overwrite: bool
    removed: list

    @property
    def folder(self):
        return self.real.parent

    def check_space(self, needed):
        """Refuses early when the folder has less room than `needed` bytes
        (the file's size when it is known before the work)."""
        check_room(self.path, self.folder, needed, "the output's folder", "the output")


def check_room(name, folder, needed, role, what):
    """Refuses when `folder` has less room than `needed` bytes, naming the
    folder's role in the run (the output's folder, the scratch folder)."""
    info = os.statvfs(folder)
    free = info.f_bavail * info.f_frsize
    if needed > free:
        raise FormatError(f"{name}: not enough space in {folder} ({role}): {what} needs {size_text(needed)}, "
                          f"{size_text(free)} is free")


def check_target(path, *, overwrite, never_over=()):
    """Checks, before any work, that `path` may be written.

    overwrite: whether an existing file may be replaced.
    never_over: paths that the run reads and must never write over (the
        same file by any name), even with overwrite.
    Returns a Target; partial files of earlier runs on it are removed."""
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
    if _read_only(folder):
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
            raise FormatError(f"{path}: already exists; give --overwrite to replace it")
        # Root may write anything: a file without any write permission is
        # still one its owner meant to keep.
        if not (mode & 0o222) or not os.access(real, os.W_OK):
            raise FormatError(f"{path}: is write-protected (mode {mode:04o}); make it writable to replace it")
    return Target(path, real, exists, mode, overwrite, remove_stale_partials(real))


def remove_stale_partials(real):
    """Removes the partial files of `real` whose writer no longer runs;
    returns their names."""
    pattern = _partial_pattern(real)
    removed = []
    try:
        names = os.listdir(real.parent)
    except OSError:
        return removed
    for name in names:
        if not pattern.match(name):
            continue
        candidate = real.parent / name
        try:
            handle = os.open(candidate, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(handle)  # its writer still runs
            continue
        try:
            candidate.unlink()
            for companion in _companions(real.parent, candidate.name[:-len(real.suffix)] if real.suffix
                                         else candidate.name, candidate):
                companion.unlink()
            removed.append(name)
        except OSError:
            pass
        finally:
            os.close(handle)
    return removed


def fsync_path(path, directory=False):
    handle = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if directory else 0))
    try:
        os.fsync(handle)
    finally:
        os.close(handle)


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

    On any error or interrupt the temporary file is removed and the target
    is left as it was; an OSError becomes a WriteError naming its cause."""
    if not isinstance(target, Target):
        target = check_target(target, overwrite=True)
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
        fsync_path(temporary)
        if target.mode is not None:
            mode = target.mode
        else:
            mask = os.umask(0)
            os.umask(mask)
            mode = 0o666 & ~mask
        os.chmod(temporary, mode)
        if not target.overwrite and os.path.lexists(real):
            raise FormatError(f"{path}: appeared while this run was writing; give --overwrite to replace it")
        base = real.name[:-len(real.suffix)] if real.suffix else real.name
        for companion in _companions(real.parent, stem, temporary):
            fsync_path(companion)
            os.replace(companion, real.parent / (base + companion.name[len(stem):]))
        os.replace(temporary, real)
        for suffix in sidecars:
            with contextlib.suppress(FileNotFoundError):
                pathlib.Path(f"{real}{suffix}").unlink()
        fsync_path(real.parent, directory=True)
    except BaseException as error:
        for leftover in [temporary, *_companions(real.parent, stem, temporary)]:
            with contextlib.suppress(OSError):
                leftover.unlink()
        if isinstance(error, OSError):
            raise WriteError(f"{path}: cannot write: {describe_os_error(error, real.parent)}") from None
        raise
    finally:
        os.close(handle)
