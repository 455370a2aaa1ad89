"""Builds kivor._kivor against libkivor.

Where the library comes from (first that is set):
  KIVOR_PREFIX=DIR     an install prefix (cmake --install BUILD --prefix DIR):
                       DIR/include/kivor/kivor.h and DIR/lib*/libkivor.*
  KIVOR_BUILD_DIR=DIR  a CMake build folder of this repository (its header is
                       taken from the source folder the build was made from)
  default              the repository's build folder, ../build
KIVOR_LINK=static (default) links libkivor.a into the extension, so nothing
needs to be found at run time; KIVOR_LINK=shared links libkivor.so with an
rpath to its folder.
"""

import hashlib
import os
import re
from pathlib import Path

from setuptools import Extension, setup

HERE = Path(__file__).resolve().parent


def source_dir_of(build: Path) -> Path:
    cache = build / "CMakeCache.txt"
    if cache.is_file():
        m = re.search(r"^kivor_SOURCE_DIR:\w+=(.*)$", cache.read_text(), re.M)
        if m:
            return Path(m.group(1))
    return HERE.parent


def locate():
    """(include folder, library folder, build folder for the extension) of
    the library to build against. Each library gets its own build folder, so
    objects of one are never taken for another's."""
    shared = os.environ.get("KIVOR_LINK") == "shared"
    suffix = "-shared" if shared else ""
    prefix = os.environ.get("KIVOR_PREFIX")
    if prefix:
        root = Path(prefix).resolve()
        include = root / "include"
        libdirs = [root / "lib", root / "lib64", *sorted((root / "lib").glob("*-linux-gnu"))]
        origin = f"KIVOR_PREFIX={root}"
        work = HERE / "build" / ("prefix-" + hashlib.sha1(str(root).encode()).hexdigest()[:10]
                                 + suffix)
    else:
        root = Path(os.environ.get("KIVOR_BUILD_DIR", HERE.parent / "build")).resolve()
        include = source_dir_of(root) / "include"
        libdirs = [root]
        origin = f"KIVOR_BUILD_DIR={root}"
        work = root / ("python-build" + suffix)
    name = "libkivor.so" if shared else "libkivor.a"
    libdir = next((d for d in libdirs if (d / name).is_file()), None)
    if libdir is None or not (include / "kivor" / "kivor.h").is_file():
        raise SystemExit(
            f"kivor: no {name} or kivor/kivor.h under {origin}.\n"
            "Build the library first (cmake -S . -B build -G Ninja && ninja -C build), or set\n"
            "KIVOR_BUILD_DIR to a build folder or KIVOR_PREFIX to an install prefix.")
    return include, libdir, work


def version_of(include: Path) -> str:
    header = (include / "kivor" / "kivor.h").read_text()
    parts = [re.search(rf"#define KV_VERSION_{p} (\d+)", header).group(1)
             for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


def extension(include: Path, libdir: Path) -> Extension:
    shared = os.environ.get("KIVOR_LINK") == "shared"
    library = libdir / ("libkivor.so" if shared else "libkivor.a")
    # A newer library or header relinks the extension.
    common = dict(include_dirs=[str(include)], extra_compile_args=["-std=c11", "-Wall"],
                  depends=[str(library), str(include / "kivor" / "kivor.h")])
    if shared:
        return Extension("kivor._kivor", ["src/kivor_module.c"], libraries=["kivor"],
                         library_dirs=[str(libdir)], runtime_library_dirs=[str(libdir)],
                         **common)
    # The static library is C++ over libspng and xxHash; its symbols stay
    # private to the extension, so another libkivor in the process cannot
    # clash with them.
    return Extension("kivor._kivor", ["src/kivor_module.c"],
                     extra_objects=[str(library)],
                     libraries=["spng", "xxhash", "stdc++", "m"],
                     extra_link_args=["-pthread", "-Wl,--exclude-libs,ALL"], **common)


include_dir, lib_dir, work_dir = locate()
setup(version=version_of(include_dir), ext_modules=[extension(include_dir, lib_dir)],
      options={"build": {"build_base": str(work_dir)}})
