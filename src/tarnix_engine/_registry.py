"""Map from saved index type names to index classes, and loading by folder.

Design: ``_ENGINE_REGISTRY`` is a plain dict, filled lazily.  The index
modules import this one while they load (the streaming index takes the dict
itself at import), so importing it must not import them back: the table
``_ENGINE_MODULES`` only names where each class lives, and ``_populate``
imports a module when one of its names is first needed.  A module may also
register its class itself with ``register_engine`` at its own load.  Either
way every class sits under exactly one name, so walking ``items()`` and
inverting the dict gives each class its own name back.

A name whose module is not part of this installation is skipped (loading
such a folder is an ``ImportError`` that names the module); any other
failure while importing a module (a missing dependency, a broken build) is
raised, since hiding it would only turn up later as an "unknown index type".

Each type's own ``load`` that fails on a folder another type saved has
``_name_other_folder_type`` add what the folder holds and what loads it.
"""

import importlib
import os
import sys
from pathlib import Path

from tarnix_engine._persistence import read_config

__all__ = ["_ENGINE_REGISTRY", "load_engine_from_directory", "register_engine"]

# index type name -> (module, class name)
_ENGINE_MODULES = {
    "tarnix": ("tarnix_engine.indexes._tarnix_impl", "_TarnixCore"),
    "vectorstore": ("tarnix_engine.indexes._tarnix_impl", "_VectorStore"),
    "relevance": ("tarnix_engine.indexes._term_scoring", "_RelevanceCore"),
    "streaming_hybrid": ("tarnix_engine.indexes._shard_flow", "_StreamingCore"),
    "filtered": ("tarnix_engine._screened_search", "ScreenedSearch"),
    "row_screen": ("tarnix_engine._row_screen", "RowScreen"),
}

_ENGINE_REGISTRY = {}


def register_engine(name, cls):
    """Register ``cls`` as the class of index type ``name``; returns ``cls``.

    Registering the same pair again is a no-op.  A name already taken by
    another class, or a class already registered under another name, is a
    ``ValueError``: the streaming index saves a class under the name it
    finds by inverting this dict, so both directions must be unambiguous.
    """
    current = _ENGINE_REGISTRY.get(name)
    if current is cls:
        return cls
    if current is not None:
        raise ValueError(
            f"index type {name!r} is already registered to {current.__qualname__}"
        )
    for other, registered in _ENGINE_REGISTRY.items():
        if registered is cls:
            raise ValueError(
                f"{cls.__qualname__} is already registered as {other!r}"
            )
    _ENGINE_REGISTRY[name] = cls
    return cls


def _module_is_absent(exc, module):
    missing = exc.name or ""
    return module == missing or module.startswith(missing + ".")


def _populate(names=None):
    """Register the classes of ``names`` (every known name by default)."""
    for name in _ENGINE_MODULES if names is None else names:
        if name in _ENGINE_REGISTRY or name not in _ENGINE_MODULES:
            continue
        module_name, class_name = _ENGINE_MODULES[name]
        try:
            module = importlib.import_module(module_name)
        except ModuleNotFoundError as exc:
            if _module_is_absent(exc, module_name):
                continue
            raise
        # The module may have registered itself while it loaded.
        if name not in _ENGINE_REGISTRY:
            register_engine(name, getattr(module, class_name))


def _populate_imported():
    """Register the listed classes whose modules are already imported.

    Naming a class that exists in memory needs nothing more, and nothing is
    imported, so a broken module that nobody loaded cannot fail the caller.
    """
    _populate([name for name, (module, _) in _ENGINE_MODULES.items() if module in sys.modules])


def load_engine_from_directory(path):
    """Load the index saved in folder ``path``, of the class that saved it.

    The class is chosen by the "index_type" of the folder's config.json and
    its ``load`` is called with the folder as a string.
    """
    directory = os.fsdecode(path)
    config = Path(directory) / "config.json"
    if not config.is_file():
        raise FileNotFoundError(
            f"{directory!r} holds no config.json, so it is not a saved index folder"
        )
    index_type = read_config(config).get("index_type")
    if not isinstance(index_type, str):
        raise ValueError(
            f"config.json in {directory!r} names no index type "
            f"('index_type' is {index_type!r})"
        )
    _populate((index_type,))
    cls = _ENGINE_REGISTRY.get(index_type)
    if cls is not None:
        return cls.load(directory)
    if index_type in _ENGINE_MODULES:
        module_name = _ENGINE_MODULES[index_type][0]
        raise ImportError(
            f"index type {index_type!r} in {directory!r} needs the module "
            f"{module_name!r}, which this installation lacks",
            name=module_name,
        )
    known = sorted(set(_ENGINE_REGISTRY) | set(_ENGINE_MODULES))
    raise ValueError(
        f"unknown index type {index_type!r} in {directory!r}; known types: {known}"
    )


# What a folder of each type holds, as the hint below names it.
_FOLDER_NOUNS = {
    "tarnix": "vector index",
    "vectorstore": "vector store",
    "relevance": "text index",
    "streaming_hybrid": "streaming index",
    "row_screen": "filter store",
    "filtered": "screened index",
}

# Sub-folders in which a folder of one type keeps saved folders of other
# types, with how the hint refers to what is there.
_PART_FOLDERS = {
    "tarnix": (("bytes", "its"),),
    "filtered": (("inner", "its"), ("filter", "its")),
    "streaming_hybrid": (
        (os.path.join("shard_0000", "text"), "its first shard's"),
        (os.path.join("shard_0000", "vector"), "its first shard's"),
    ),
}


def _saved_type(folder):
    """The "index_type" that ``folder``'s config.json names, or None when
    it cannot be read or names none."""
    try:
        index_type = read_config(Path(folder) / "config.json").get("index_type")
    except (OSError, ValueError):
        return None
    return index_type if isinstance(index_type, str) else None


def _loader_of(index_type):
    """How to name the class that loads ``index_type``, or None when the
    type is unknown."""
    if index_type in _ENGINE_MODULES:
        module, name = _ENGINE_MODULES[index_type]
    elif index_type in _ENGINE_REGISTRY:
        cls = _ENGINE_REGISTRY[index_type]
        module, name = cls.__module__, cls.__qualname__
    else:
        return None
    return f"{name}.load from {module}"


def _noun(index_type):
    return _FOLDER_NOUNS.get(index_type, f"index of type {index_type!r}")


def _other_type_hint(folder, own_type):
    """What a loader of ``own_type`` tells about ``folder`` when the folder
    was saved by another known type: what it holds, what loads it, and where
    inside it a folder of ``own_type`` is kept, if it keeps one; else None."""
    saved = _saved_type(folder)
    if saved is None or saved == own_type:
        return None
    loader = _loader_of(saved)
    if loader is None:
        return None
    hint = (
        f"{str(folder)!r} holds a saved {_noun(saved)}, not a {_noun(own_type)} "
        f"(its config.json names {saved!r}): load it with {loader} "
        f"or with {__name__}.load_engine_from_directory"
    )
    for sub, whose in _PART_FOLDERS.get(saved, ()):
        part = os.path.join(folder, sub)
        if _saved_type(part) == own_type:
            hint += f"; {whose} {_noun(own_type)} is in {part!r}"
    return hint


def _name_other_folder_type(exc, folder, own_type):
    """Add to ``exc`` what ``folder`` holds, when the load of an ``own_type``
    folder failed for want of a file or setting and the folder's config.json
    names another type.

    The exception keeps its type and its text, to which the hint is appended
    (a file-not-found error shows its file name in that text); anything else
    is left alone.  The loaders call this on their way out of a failed load,
    so a folder of the right type, an older folder without config.json, and
    every load that succeeds are untouched.
    """
    if type(exc) not in (FileNotFoundError, KeyError):
        return
    hint = _other_type_hint(os.fsdecode(folder), own_type)
    if hint is None:
        return
    if isinstance(exc, OSError) and exc.errno is not None and exc.strerror is not None:
        # The file names move into the text, where the hint can follow them.
        text = exc.strerror
        if exc.filename is not None:
            text += f": {exc.filename!r}"
            if exc.filename2 is not None:
                text += f" -> {exc.filename2!r}"
        exc.args = (exc.errno, f"{text}; {hint}")
        exc.strerror = exc.args[1]
        del exc.filename, exc.filename2  # unset, so they show no second time
    elif isinstance(exc, KeyError) and len(exc.args) == 1:
        exc.args = (f"{exc.args[0]!r}; {hint}",)
    elif len(exc.args) == 1 and isinstance(exc.args[0], str):
        exc.args = (f"{exc.args[0]}; {hint}",)
