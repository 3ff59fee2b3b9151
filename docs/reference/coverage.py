"""Checks that the built reference has an entry for every public name of its modules: each name of a
module's __all__ (or, without one, each public name defined in the module) and each public attribute
of the classes among them. Usage: coverage.py OBJECTS_INV; prints the missing names and exits 1."""

from __future__ import annotations

import importlib
import inspect
import sys
from pathlib import Path
from types import ModuleType

from sphinx.util.inventory import InventoryFile

sys.path.insert(0, str(Path(__file__).parent))
from conf import MODULES, module_exists  # noqa: E402


def public_names(module: ModuleType) -> list[str]:
    names = getattr(module, "__all__", None)
    if names is not None:
        return list(names)
    return [name for name, value in vars(module).items()
            if not name.startswith("_") and getattr(value, "__module__", None) == module.__name__]


def expected_entries(module: ModuleType) -> list[str]:
    entries = []
    for name in public_names(module):
        value = getattr(module, name)
        if isinstance(value, ModuleType):
            continue  # a submodule has a page of its own
        entries.append(f"{module.__name__}.{name}")
        if inspect.isclass(value):
            entries += [f"{module.__name__}.{name}.{member}" for member in vars(value) if not member.startswith("_")]
    return entries


def documented(inventory_path: str) -> set[str]:
    with open(inventory_path, "rb") as file:
        inventory = InventoryFile.load(file, "", lambda base, uri: uri)
    items = inventory.data if hasattr(inventory, "data") else inventory
    return {name for entries in items.values() for name in entries}


def main(inventory_path: str) -> int:
    names = documented(inventory_path)
    missing = []
    for module_name, _summary, _options in MODULES:
        if not module_exists(module_name):
            continue  # a planned module's page says it is not there yet
        missing += [entry for entry in expected_entries(importlib.import_module(module_name)) if entry not in names]
    for entry in missing:
        print(f"not in the reference: {entry}", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
