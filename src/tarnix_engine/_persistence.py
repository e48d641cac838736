"""Folder and configuration-file helpers shared by every saved index."""

import contextlib
import errno
import hashlib
import json
import os
import re
import secrets
import shutil
import stat
import threading
from collections.abc import Mapping
from pathlib import Path

try:
    import fcntl
except ImportError:  # no flock: nothing left by a killed save is ever removed
    fcntl = None

__all__ = [
    "resolve_directory",
    "write_config",
    "read_config",
    "reject_legacy_pickle",
    "refuse_unnamed_target",
    "stage_folder",
    "commit_folder",
    "discard_folder",
    "refuse_interrupted_swap",
    "remove_ended_temporaries",
]


def resolve_directory(directory, base_dir=None):
    """Return the folder of a save or load as a ``Path``.

    ``directory`` is taken relative to ``base_dir`` when one is given (an
    absolute ``directory`` stays absolute, as with any path join).  The folder
    is not created: savers create it, loaders must not.
    """
    if directory is None:
        raise TypeError("directory must be a path (str), not None")
    path = Path(directory)
    if base_dir is not None:
        path = Path(base_dir) / path
    return path


def _fsync_directory(folder):
    # Makes the rename itself durable; some file systems refuse, which only
    # weakens durability, never correctness.
    with contextlib.suppress(OSError):
        fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


# What a killed save leaves (a staging folder, a temporary file) names the
# process that made it and is flock-ed by it for as long as it is in use; the
# kernel drops the lock when that process dies.


def _lock(fd):
    """Take the exclusive lock on ``fd`` without waiting: True when taken,
    False when it is held elsewhere, None where the file system has no locks."""
    if fcntl is None:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    except OSError:
        return None
    return True


def _claim_if_ended(path, pid, directory):
    """An fd holding the lock of ``path`` when what it is was made by the
    process ``pid`` and that process has ended, else None.

    The pid covers the moment between creating the entry and locking it; the
    lock covers a maker in another pid namespace. Where the file system has no
    locks the entry is kept: its maker may live on another machine.

    A staging folder named with this process's own pid but not held by it
    was left by an earlier process that had the same pid (a service
    restarted in a container often does): the lock alone tells, since a
    folder this process stages is locked before it is used. A temporary
    file of this pid is kept: another thread may have created it a moment
    ago and not yet locked it.
    """
    if pid == os.getpid():
        if not directory:
            return None
        with _held_guard:
            if os.fspath(path) in _held:
                return None
    else:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            pass
        except (OSError, OverflowError):
            return None  # alive under another user, or no pid at all
        else:
            return None
    # Non-blocking, so that a FIFO under such a name cannot stall the open.
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)
    if directory:
        flags |= getattr(os, "O_DIRECTORY", 0)
    try:
        fd = os.open(path, flags)
    except OSError:
        return None
    if _lock(fd) is not True:
        os.close(fd)
        return None
    return fd


def write_config(path, mapping):
    """Write ``mapping`` to ``path`` as one plain JSON object, atomically.

    The text goes to a temporary file in the same folder, is flushed to disk,
    then renamed over ``path``: a reader sees the old file or the new one,
    never half of one, and a failure leaves the old file as it was. The
    temporary file of a writer that was killed is removed by the next write
    of the same file.
    """
    if not isinstance(mapping, Mapping):
        raise TypeError(
            f"write_config writes one JSON object: mapping must be a dict, "
            f"not {type(mapping).__name__}"
        )
    path = Path(path)
    # Serialise first, so that a value JSON cannot hold fails before any
    # file is touched.
    text = json.dumps(dict(mapping), indent=2) + "\n"
    # Before ours exists, so that writers killed one after another leave one
    # temporary file, not one each.
    remove_ended_temporaries(path.parent, (path.name,))
    # One temporary name per process and thread, so concurrent writers never
    # share one; opened normally, it gets the ordinary permissions.
    tmp = path.with_name(f".{path.name}.{os.getpid()}.{threading.get_ident()}.tmp")
    try:
        with open(tmp, "w", encoding="utf-8") as out:
            # Locked until it is renamed: how a writer in another pid
            # namespace, whose pid means nothing here, shows it is alive.
            _lock(out.fileno())
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
            os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    _fsync_directory(path.parent)


# Files this library writes through a temporary file beside them, named
# ".<file>.<pid>.<thread>.tmp" (a database's also with its "-journal").
_WRITTEN_THROUGH_TEMPORARIES = ("config.json", "index_meta.json", "relevance_meta.json", "coreindex.json", "filter.db")


def remove_ended_temporaries(folder, files=_WRITTEN_THROUGH_TEMPORARIES):
    """Remove from ``folder`` the temporary files of writers of ``files`` whose
    process has ended: what they left when killed, never to be renamed."""
    folder = Path(folder)
    alternatives = "|".join(re.escape(name) for name in files)
    pattern = re.compile(rf"\.(?:{alternatives})\.(\d+)\.\d+\.tmp(?:-journal)?")
    with contextlib.suppress(OSError):
        for name in os.listdir(folder):
            match = pattern.fullmatch(name)
            if match is None:
                continue
            fd = _claim_if_ended(folder / name, int(match[1]), directory=False)
            if fd is not None:
                try:
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(folder / name)
                finally:
                    os.close(fd)


_JSON_KINDS = {
    list: "an array",
    str: "a string",
    int: "a number",
    float: "a number",
    bool: "a boolean",
    type(None): "null",
}


def read_config(path):
    """Return the JSON object stored in ``path`` as a dict.

    A missing file raises ``FileNotFoundError``; a file that is not JSON, or
    whose top level is not an object, raises ``ValueError`` naming the file,
    as does a path that is no regular file (a FIFO would block the read, a
    device never end it), which is never opened.
    """
    if not stat.S_ISREG(os.stat(path).st_mode):
        raise ValueError(f"{str(path)!r} is not a regular file")
    with open(path, encoding="utf-8") as src:
        try:
            value = json.load(src)
        except (json.JSONDecodeError, UnicodeDecodeError) as exc:
            raise ValueError(f"{str(path)!r} is not valid JSON: {exc}") from exc
    if not isinstance(value, dict):
        kind = _JSON_KINDS.get(type(value), type(value).__name__)
        raise ValueError(f"{str(path)!r} must hold a JSON object, not {kind}")
    return value


def reject_legacy_pickle(directory, filename):
    """Refuse a folder whose data exists only as a pickle from an old version.

    The pickle is never opened: unpickling a file runs whatever code it names,
    and index folders are often copied in from elsewhere.
    """
    raise ValueError(
        f"{filename!r} in {str(directory)!r} is a legacy pickle file, which "
        f"this version never reads because unpickling can run arbitrary code; "
        f"rebuild the index and save it again with this version"
    )


# An index folder is written whole into a staging sibling and then put in
# place of the old one, so that an interrupted save never leaves a folder
# whose parts come from two different saves.

_AT_FDCWD = -100
_RENAME_EXCHANGE = 2


def _target(final):
    # A folder reached through a symbolic link is replaced where it lives,
    # so the link stays a link to the saved folder.
    final = Path(final)
    return Path(os.path.realpath(final)) if final.is_symlink() else final


def refuse_unnamed_target(final):
    """Refuse, with ValueError, a save into ".", "..", a root or the current
    folder: a folder is saved beside itself and swapped in, so it needs a
    name of its own in a parent that is not the folder the process works in."""
    final = Path(final)
    name = final.name
    current = name not in ("", ".", "..") and os.path.exists(final) and os.path.samefile(final, os.getcwd())
    if name in ("", ".", "..") or current:
        raise ValueError(
            f"cannot save into {str(final)!r}: it is the current folder, its parent or a root; "
            f"name the folder to save into, e.g. {str(final / 'my_index')!r}"
        )


# The hidden names beside a folder are made from a stem: the folder's name,
# or, when that is too long for the longest hidden name to fit in a name of
# this file system, its beginning, "~" and a digest of the whole name, so
# that the stem stays recognisable and is still one folder's alone.
_HIDDEN_EXTRA = len(".") + len(".saving-") + 10 + len("-") + 12 + len(".swap.old")  # a pid has at most 10 digits
_DIGEST_LENGTH = 16


def _name_max(folder):
    """The longest name (in bytes) the file system of ``folder`` takes, asked
    of its nearest existing ancestor."""
    folder = Path(folder)
    for candidate in (folder, *folder.parents):
        try:
            limit = os.pathconf(candidate, "PC_NAME_MAX")
        except FileNotFoundError:
            continue
        except (OSError, ValueError):
            break
        return limit if limit > 0 else 1 << 30  # -1: no limit
    return 255


def _stems(final, name_max=None):
    """The stems of the hidden names beside ``final``: the one saves use, then
    the whole name when it differs (earlier versions used it at any length,
    and their left-overs are still found by it)."""
    name = final.name
    encoded = os.fsencode(name)
    if name_max is None:
        name_max = _name_max(final.parent)
    room = name_max - _HIDDEN_EXTRA
    if len(encoded) <= room:
        return [name]
    keep = room - len("~") - _DIGEST_LENGTH
    if keep < 1:
        raise OSError(
            errno.ENAMETOOLONG,
            f"cannot save into {str(final)!r}: its file system takes names of at most {name_max} bytes, "
            f"too few for the hidden folders a save stages beside it; choose a name of at most "
            f"{max(room, 0)} bytes",
        )
    prefix, size = [], 0
    for char in name:
        size += len(os.fsencode(char))
        if size > keep:
            break
        prefix.append(char)
    digest = hashlib.sha256(encoded).hexdigest()[:_DIGEST_LENGTH]
    return ["".join(prefix) + "~" + digest, name]


def _refuse_unsaveable_name(final):
    """Refuse, before anything is written, a folder name longer than its file
    system takes; return the stem its hidden names use."""
    name_max = _name_max(final.parent)
    size = len(os.fsencode(final.name))
    if size > name_max:
        raise OSError(
            errno.ENAMETOOLONG,
            f"cannot save into {str(final)!r}: its name is {size} bytes long, and its file system takes "
            f"names of at most {name_max} bytes",
        )
    return _stems(final, name_max)[0]


# Saves of one folder run one at a time, from staging to swap: two at once
# would each carry the other's view of the folder's entries and lose some.
# Across processes they take the flock of a lock file beside the folder
# (".<stem>.saving.lock"; the folder itself is swapped, so it cannot hold the
# lock), and the threads of this process also wait for one another on a lock
# per folder, which a thread holding it may take again: a save nested in
# another of the same folder goes on rather than waiting for itself. The
# last holder removes the lock file; one left by a killed save is removed by
# the next save.
class _FolderSaves:
    __slots__ = ("lock", "users", "depth", "fd", "lock_file")

    def __init__(self):
        self.lock = threading.RLock()
        self.users = 0  # threads holding or waiting for the lock
        self.depth = 0  # saves of the holding thread
        self.fd = None
        self.lock_file = None


_saves = {}
_saves_guard = threading.Lock()


def _begin_saving(final, stem):
    key = os.path.join(os.path.realpath(final.parent), final.name)
    with _saves_guard:
        saves = _saves.get(key)
        if saves is None:
            saves = _saves[key] = _FolderSaves()
        saves.users += 1
    try:
        saves.lock.acquire()
        try:
            if saves.depth == 0:
                saves.lock_file = final.parent / f".{stem}.saving.lock"
                saves.fd = _lock_file(saves.lock_file)
            saves.depth += 1
        except BaseException:
            saves.lock.release()
            raise
    except BaseException:
        _leave(key, saves)
        raise
    return key


def _end_saving(key):
    with _saves_guard:
        saves = _saves[key]
    saves.depth -= 1
    if saves.depth == 0 and saves.fd is not None:
        # Removed while still locked: a save that opened it meanwhile finds
        # that its name leads elsewhere once it gets the lock, and retries.
        with contextlib.suppress(OSError):
            os.unlink(saves.lock_file)
        os.close(saves.fd)
        saves.fd = None
    saves.lock.release()
    _leave(key, saves)


def _leave(key, saves):
    with _saves_guard:
        saves.users -= 1
        if saves.users == 0:
            del _saves[key]


def _lock_file(path):
    """An fd holding the exclusive lock of the file ``path`` (created when
    missing), waiting for it; None where the file system has no locks."""
    if fcntl is None:
        return None
    # Non-blocking, so that a FIFO under that name cannot stall the open.
    flags = os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)
    while True:
        fd = os.open(path, flags, 0o644)
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise OSError(errno.EEXIST, f"cannot lock {str(path)!r} for a save: it is not a regular file",
                              str(path))
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
            except OSError as exc:
                if exc.errno not in (errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOSYS, errno.EINVAL):
                    raise
                os.close(fd)
                with contextlib.suppress(OSError):
                    os.unlink(path)
                return None
            try:
                same = os.path.samestat(os.fstat(fd), os.stat(path, follow_symlinks=False))
            except FileNotFoundError:
                same = False
        except BaseException:
            os.close(fd)
            raise
        if same:
            return fd
        os.close(fd)  # removed by the save that held it: the name leads to a new one


def _forget_after_fork():
    # The threads that held these are not in the child; its saves start
    # afresh, and its copies of the parent's locks must not outlive them.
    global _saves_guard, _held_guard
    for saves in _saves.values():
        if saves.fd is not None:
            with contextlib.suppress(OSError):
                os.close(saves.fd)
    for fd, _ in _held.values():
        with contextlib.suppress(OSError):
            os.close(fd)
    _saves.clear()
    _held.clear()
    _saves_guard = threading.Lock()
    _held_guard = threading.Lock()


# A staging folder is named ".<stem>.saving-<pid>-<token>" and, while its
# save runs, flock-ed through an fd kept here (with the save's hold on the
# folder); at the swap it becomes "<that>.swap" (the write is then complete
# and entries of the old folder may be carried into it), and on the
# two-rename path the old folder is retired as "<that>.swap.old". The next
# completed save of the folder removes those of saves whose process has
# ended.
_held = {}
_held_guard = threading.Lock()

if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)


def _release(staged):
    """Unlock the staging folder ``staged``; the hold on its folder is
    returned, to be ended by the caller (None when not held)."""
    with _held_guard:
        held = _held.pop(os.fspath(staged), None)
    if held is None:
        return None
    fd, saving = held
    os.close(fd)
    return saving


def stage_folder(final):
    """Create and return an empty staging folder beside ``final``.

    Each save gets a folder of its own name, locked until the save commits
    or discards it, and holds the folder's save lock until then: saves of
    one folder run one at a time. It becomes the saved folder, so it is made
    like any new folder, with the permissions the umask leaves.
    """
    refuse_unnamed_target(final)
    final = _target(final)
    stem = _refuse_unsaveable_name(final)
    final.parent.mkdir(parents=True, exist_ok=True)
    saving = _begin_saving(final, stem)
    try:
        staged, fd = _make_staging(final, stem)
    except BaseException:
        _end_saving(saving)
        raise
    with _held_guard:
        _held[os.fspath(staged)] = (fd, saving)
    return staged


def _make_staging(final, stem):
    for _ in range(100):
        staged = final.parent / f".{stem}.saving-{os.getpid()}-{secrets.token_hex(6)}"
        try:
            os.mkdir(staged)
        except FileExistsError:
            continue
        try:
            fd = os.open(staged, os.O_RDONLY | os.O_NOFOLLOW | getattr(os, "O_DIRECTORY", 0)
                         | getattr(os, "O_CLOEXEC", 0))
        except FileNotFoundError:
            continue  # removed as stale by a save in another pid namespace
        except OSError:
            with contextlib.suppress(OSError):
                os.rmdir(staged)
            raise
        # A lock held elsewhere, or a name that no longer leads to this
        # folder, means such a save is removing it: a fresh name is taken.
        # Without locks, the pid alone marks the save alive.
        if _lock(fd) is False:
            os.close(fd)
            continue
        try:
            same = os.path.samestat(os.fstat(fd), os.stat(staged, follow_symlinks=False))
        except OSError:
            same = False
        if not same:
            os.close(fd)
            continue
        return staged, fd
    raise FileExistsError(f"no free staging folder name beside {str(final)!r}")


def _exchange(a, b):
    # Linux swaps two folders atomically; elsewhere, or on file systems that
    # refuse, the caller falls back to two renames.
    import ctypes

    try:
        renameat2 = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):
        return False
    return renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0


def commit_folder(staged, final, owned):
    """Put the completely written folder ``staged`` in place of ``final``.

    Entries of the old folder named in ``owned`` belong to the saved index and
    are replaced (or dropped when the new save has none); any other entry is
    carried over untouched, moved one by one into the staging folder before
    the swap. Once the new folder is in place, what saves of ``final`` that
    were killed left beside it is removed (see ``_remove_ended_stagings``).

    Where the two folders can be exchanged in one step (Linux), a reader sees
    the old folder or the new one. Elsewhere two renames are needed: the old
    folder first takes a hidden name (``<staging>.swap.old``), then the new
    one (by then ``<staging>.swap``) takes ``final``. Between the two there is
    no folder under ``final``; a process killed there leaves both under their
    hidden names, and ``refuse_interrupted_swap`` names them when ``final`` is
    then loaded.
    """
    staged, final = Path(staged), _target(final)
    _sync_tree(staged)
    if not final.is_dir():
        os.rename(staged, final)
        _fsync_directory(final.parent)
    else:
        _swap(staged, final, owned)
    saving = _release(staged)  # on failure, discard_folder releases it
    try:
        _remove_ended_stagings(final, owned)
    finally:
        if saving is not None:
            _end_saving(saving)


def _swap(staged, final, owned):
    shutil.copymode(final, staged)  # the folder keeps the permissions it had
    # From here on the staging folder may hold entries of the old folder; its
    # name says so to whoever finds it after this process was killed.
    swapping = staged.with_name(staged.name + ".swap")
    os.rename(staged, swapping)
    carried = []
    # Where the old folder's entries are while the swap runs: carried entries
    # go back there on failure, never into the staging folder the caller
    # discards.
    home = final
    # What killed writers of this library left is no entry of the user's.
    remove_ended_temporaries(final)
    try:
        for entry in final.iterdir():
            if entry.name not in owned and not (swapping / entry.name).exists():
                os.rename(entry, swapping / entry.name)
                carried.append(entry.name)
        if _exchange(swapping, final):
            old = swapping
        else:
            old = swapping.with_name(swapping.name + ".old")
            os.rename(final, old)
            home = old
            try:
                os.rename(swapping, final)
            except BaseException:
                os.rename(old, final)
                home = final
                raise
    except BaseException:
        # What was carried over goes back to the old folder, since the caller
        # discards the staging folder. If the old folder could not be put
        # back, it stays whole under its retired name.
        for name in reversed(carried):
            with contextlib.suppress(OSError):
                os.rename(swapping / name, home / name)
        with contextlib.suppress(OSError):
            os.rename(swapping, staged)
        raise
    _fsync_directory(final.parent)  # the swap itself survives a power loss
    # The save is complete; what is left of the old folder is only clutter.
    shutil.rmtree(old, ignore_errors=True)


def _remove_ended_stagings(final, owned):
    """Remove the staging folders beside ``final`` of saves whose process has
    ended, giving entries carried into one back to ``final`` first.

    Only a folder that reached the swap (".swap") can hold carried entries:
    those not in ``owned`` that ``final`` lacks go back. One whose entry
    cannot be given back is kept. Staging names without a pid, from earlier
    versions, are never touched: nothing tells whether their save still runs.
    """
    if not final.is_dir():
        return  # a swap left half done is for the user to restore
    stems = "|".join(re.escape(stem) for stem in _stems(final))
    pattern = re.compile(rf"\.(?:{stems})\.saving-(\d+)-[0-9a-f]{{12}}(\.swap(?:\.old)?)?")
    try:
        names = sorted(os.listdir(final.parent))
    except OSError:
        return
    for name in names:
        match = pattern.fullmatch(name)
        if match is None:
            continue
        stale = final.parent / name
        fd = _claim_if_ended(stale, int(match[1]), directory=True)
        if fd is None:
            continue
        try:
            if match[2]:
                remove_ended_temporaries(stale)  # not the user's: not given back
                if not _give_back(stale, final, owned):
                    continue
            shutil.rmtree(stale, ignore_errors=True)
        finally:
            os.close(fd)


def _give_back(stale, final, owned):
    try:
        for entry in os.listdir(stale):
            if entry not in owned and not os.path.lexists(final / entry):
                os.rename(stale / entry, final / entry)
    except OSError:
        return False
    return True


def _sync_tree(folder):
    # The new parts reach the disk before the swap makes them visible, so
    # even a power loss cannot leave a swapped-in folder of empty files.
    for root, _, files in os.walk(folder):
        for name in files:
            fd = os.open(os.path.join(root, name), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        _fsync_directory(root)


def discard_folder(staged):
    """Remove a staging folder after a failed save."""
    shutil.rmtree(staged, ignore_errors=True)
    saving = _release(staged)
    if saving is not None:
        _end_saving(saving)


def refuse_interrupted_swap(final):
    """Refuse to load a missing ``final`` that a save left mid-swap.

    A save on the two-rename path that died between its renames leaves no
    folder under ``final`` but a complete one beside it: the new folder at its
    staging name when the retired old one is there too, else the old one.
    ``FileNotFoundError`` then names the folder to rename back to ``final``.
    Nothing is moved automatically, and nothing happens when ``final`` exists
    or there is no such sibling (the caller reports the missing folder).
    """
    final = Path(final)
    if os.path.lexists(final):
        return
    parent = final.parent
    try:
        prefixes = tuple(f".{stem}.saving-" for stem in _stems(final))
        names = sorted(os.listdir(parent))
    except OSError:
        return
    for name in names:
        if not (name.startswith(prefixes) and name.endswith(".old")):
            continue
        old = parent / name
        new = parent / name[: -len(".old")]
        if new.is_dir():
            restore, other = new, f"; the folder it replaced is kept as {str(old)!r}"
        elif old.is_dir():
            restore, other = old, ""
        else:
            continue
        raise FileNotFoundError(
            errno.ENOENT,
            f"No folder {str(final)!r}: a save was interrupted while swapping it in; "
            f"the complete folder {str(restore)!r} can be renamed to {str(final)!r} to restore it{other}",
            str(final),
        )
