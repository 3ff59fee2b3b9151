"""Sphinx configuration of the API reference: autodoc over the installed package and extension,
NumPy-style docstrings through napoleon, one page per module of MODULES (written at build time)."""

from __future__ import annotations

import importlib
import inspect
from pathlib import Path

from sphinx.ext.autodoc import FunctionDocumenter

import vorentil_gpu

project = "vorentil_gpu"
release = version = vorentil_gpu.__version__
extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon"]
exclude_patterns = ["_build"]
html_theme = "alabaster"
html_static_path: list[str] = []

# The modules of the reference, in the order of its contents: (module, what it holds). A module
# marked planned is not in every build yet; its page says so until it exists.
MODULES = [
    ("vorentil_gpu", "the package: devices, queues, events, tensors, columns, errors", {}),
    ("vorentil_gpu.compute", "pyarrow.compute's functions over columns and tables", {}),
    ("vorentil_gpu.metrics", "regression metrics over columns and tensors", {}),
    ("vorentil_gpu.sparse", "CSR matrices and the sparse matrix-vector product", {}),
    ("vorentil_gpu.dask", "Dask integration", {}),
    ("vorentil_gpu.testing", "testing hooks of the runtime library", {}),
    ("vorentil_gpu_ext", "the extension module: Tensor, Buffer, capabilities", {}),
    ("vorentil_gpu_ext.runtime", "the extension's queues, events, buffers and tensors", {}),
    ("vorentil_gpu_ext.kernels", "the extension's user-kernel launch", {}),
    ("vorentil_gpu_ext.linalg", "the extension's linear algebra", {}),
    ("vorentil_gpu_ext.dataframe", "the extension's column operations", {}),
    ("vorentil_gpu_ext.ml", "the extension's regression metrics", {}),
    ("vorentil_gpu_ext.sparse", "the extension's sparse operations", {}),
    ("vorentil_gpu_ext.graph", "the extension's graph operations", {}),
]

# Docstrings follow NumPy's convention; the plain docstrings that do not yet (prose with no
# sections) read as they are, since napoleon only rewrites recognised section headers.
napoleon_numpy_docstring = True
napoleon_google_docstring = False
napoleon_use_rtype = False
# An Attributes section as fields of the class, not as second entries beside autodoc's own.
napoleon_use_ivar = True
autodoc_default_options = {
    "members": True,
    "undoc-members": True,
    "show-inheritance": True,
    # Queue and Event inherit close() and closed; members that come from outside the package are
    # left out by skip_foreign_members.
    "inherited-members": True,
    "member-order": "bysource",
}
autodoc_typehints = "signature"
# nanobind writes each function's signature as the first line of its docstring.
autodoc_docstring_signature = True
# The documenter of nanobind functions below is of the class-based kind.
autodoc_use_legacy_class_based = True


def module_exists(name: str) -> bool:
    """Whether module `name` can be imported; any other import failure is raised."""
    try:
        importlib.import_module(name)
    except ModuleNotFoundError as error:
        if error.name != name:
            raise
        return False
    return True


def _module_page(module: str, summary: str, planned: bool) -> str:
    title = f"``{module}``"
    lines = [title, "=" * len(title), "", f"{summary[0].upper()}{summary[1:]}.", ""]
    if planned and not module_exists(module):
        lines += [f"``{module}`` is not part of this version yet.", ""]
    else:
        # autodoc's module listing keeps only the constants that have a doc comment: every public
        # constant is documented on its own instead.
        constants = _public_constants(importlib.import_module(module))
        lines += [f".. automodule:: {module}"]
        if constants:
            lines += [f"   :exclude-members: {', '.join(constants)}"]
        lines += ["", *(f".. autodata:: {module}.{name}" for name in constants), ""]
    return "\n".join(lines)


def _public_constants(module) -> list[str]:
    """The names of __all__ that are neither classes, functions nor modules."""
    def is_constant(value) -> bool:
        return not (inspect.isclass(value) or inspect.ismodule(value) or callable(value))
    return [name for name in getattr(module, "__all__", []) if is_constant(getattr(module, name))]


def write_module_pages(app) -> None:
    """The generated pages api/<module>.rst and their index api/index.rst."""
    folder = Path(app.srcdir) / "api"
    folder.mkdir(exist_ok=True)
    pages = {"index.rst": "\n".join(["Modules", "=======", "", ".. toctree::", "   :maxdepth: 1", "",
                                     *(f"   {module}" for module, _, _ in MODULES), ""])}
    for module, summary, options in MODULES:
        pages[f"{module}.rst"] = _module_page(module, summary, options.get("planned", False))
    for name, text in pages.items():
        path = folder / name
        # Rewritten only when changed, so that Sphinx rereads only what changed.
        if not path.exists() or path.read_text() != text:
            path.write_text(text)


class NanobindFunctionDocumenter(FunctionDocumenter):
    """Documents the extension's functions, which are nanobind function objects rather than Python
    or built-in functions, as functions."""

    objtype = "nbfunction"
    directivetype = "function"
    priority = FunctionDocumenter.priority + 1

    @classmethod
    def can_document_member(cls, member, membername, isattr, parent) -> bool:
        return type(member).__name__ == "nb_func"


def drop_type_docstrings(app, what, name, obj, options, lines: list[str]) -> None:
    """A constant without a doc comment gets no text, rather than the docstring of its type (str's,
    dict's) that autodoc falls back to."""
    type_doc = inspect.getdoc(type(obj))
    if what in ("data", "attribute") and type_doc and "\n".join(lines).strip() == type_doc.strip():
        lines.clear()


def _defining_module(member) -> str | None:
    for owner in (member, getattr(member, "fget", None), getattr(member, "__objclass__", None)):
        module = getattr(owner, "__module__", None)
        if module is not None:
            return module
    return None


def skip_foreign_members(app, what, name, obj, skip, options):
    """Of a class's members, only those the package or the extension defines: not what a class
    inherits from Python's built-in classes or from another library's (Dask's plugin base)."""
    if what in ("class", "exception"):
        module = _defining_module(obj)
        if module is not None and not module.startswith("vorentil_gpu"):
            return True
    return None


def escape_bars(app, what, name, obj, options, lines: list[str]) -> None:
    """Docstrings write |x| for an absolute value and use no substitutions: a bar that does not
    open a line is text, not the start of a substitution reference."""
    for index, line in enumerate(lines):
        indent = len(line) - len(line.lstrip())
        lines[index] = line[: indent + 1] + line[indent + 1 :].replace("|", "\\|")


def setup(app):
    app.connect("builder-inited", write_module_pages)
    app.connect("autodoc-skip-member", skip_foreign_members)
    app.connect("autodoc-process-docstring", drop_type_docstrings)
    app.connect("autodoc-process-docstring", escape_bars)
    app.add_autodocumenter(NanobindFunctionDocumenter)
