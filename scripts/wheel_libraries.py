"""Prepares an unpacked wheel for auditwheel: bundles the libraries the runtime opens by name at run
time, and gives every ELF file in the wheel a run path to each library of the wheel it links.

auditwheel grafts only what is linked (DT_NEEDED) and renames it, so a library the runtime opens
with dlopen by its soname has to be copied in under that soname and found through the run path of
the library that opens it. Libraries of the wheel itself (libgpu_runtime.so and whatever extension
modules link it) are not grafted either: auditwheel expects them to resolve through their own run
paths, which is what the second step makes sure of, for every module CMake installs. Run-path
entries that do not start at $ORIGIN (the build folder's) are dropped: in an installed wheel they
point nowhere, or somewhere unrelated.

Usage: wheel_libraries.py WHEEL_TREE --opened-by NAME [--bundle LIBRARY]...
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

# The folder of bundled libraries, the one auditwheel itself grafts into for this distribution.
BUNDLE_FOLDER = "vorentil_gpu.libs"
ELF_MAGIC = b"\x7fELF"


def patchelf(*arguments: str) -> str:
    return subprocess.run(["patchelf", *arguments], check=True, capture_output=True, text=True).stdout.strip()


def elf_files(tree: Path) -> list[Path]:
    found = []
    for path in sorted(tree.rglob("*.so*")):
        if path.is_file() and not path.is_symlink():
            with path.open("rb") as file:
                if file.read(4) == ELF_MAGIC:
                    found.append(path)
    return found


def run_path(library: Path) -> list[str]:
    text = patchelf("--print-rpath", str(library))
    return [entry for entry in text.split(":") if entry]


def origin_entry(library: Path, folder: Path) -> str:
    relative = os.path.relpath(folder, library.parent)
    return "$ORIGIN" if relative == "." else f"$ORIGIN/{relative}"


def set_run_path(library: Path, folders: list[Path]) -> None:
    """The run path of `library`: its $ORIGIN-relative entries, then `folders` not among them."""
    old = run_path(library)
    entries = [entry for entry in old if entry.startswith("$ORIGIN")]
    for folder in folders:
        entry = origin_entry(library, folder)
        if entry not in entries:
            entries.append(entry)
    if entries != old:
        patchelf("--set-rpath", ":".join(entries), str(library))


def bundle(tree: Path, library: Path) -> Path:
    """Copies `library` (symbolic links followed) into the bundle folder under its soname."""
    soname = patchelf("--print-soname", str(library.resolve())) or library.name
    folder = tree / BUNDLE_FOLDER
    folder.mkdir(exist_ok=True)
    target = folder / soname
    shutil.copyfile(library.resolve(), target)
    target.chmod(0o755)
    return target


def link_within_wheel(tree: Path, extra_folders: dict[Path, list[Path]]) -> None:
    """Every linked library that the wheel holds is found through the linking file's run path, and
    each file in `extra_folders` searches those folders too (for what it opens with dlopen)."""
    files = elf_files(tree)
    by_name = {path.name: path for path in files}
    for path in files:
        folders = list(extra_folders.get(path, []))
        for needed in patchelf("--print-needed", str(path)).split():
            if needed in by_name and by_name[needed] != path:
                folders.append(by_name[needed].parent)
        set_run_path(path, folders)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tree", type=Path, help="the unpacked wheel")
    parser.add_argument("--opened-by", required=True,
                        help="file name of the library in the wheel that opens the bundled ones")
    parser.add_argument("--bundle", type=Path, action="append", default=[],
                        help="a library opened at run time, to bundle under its soname")
    arguments = parser.parse_args(argv)
    openers = [path for path in elf_files(arguments.tree) if path.name == arguments.opened_by]
    if len(openers) != 1:
        print(f"wheel_libraries.py: expected one {arguments.opened_by} in the wheel, found {len(openers)}",
              file=sys.stderr)
        return 1
    bundled_folders = []
    for library in arguments.bundle:
        bundled = bundle(arguments.tree, library)
        bundled_folders.append(bundled.parent)
        print(f"bundled {library.resolve()} as {bundled.relative_to(arguments.tree)}")
    link_within_wheel(arguments.tree, {openers[0]: bundled_folders})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
