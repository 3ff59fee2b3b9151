"""Builds the engine's kernels from their one source: OpenCL C text per kernel and SPIR-V per
kernel variant (through glslc), written into one C++ file with the catalog the engine looks them
up in.

A kernel file (*.kc) holds helper functions and kernels in the dialect of prelude.h. Each kernel is
announced by a signature line and its variants, then written as a block:

    //@kernel fill_null(in T values, in u32 valid, out T out, out u32 out_valid; rows, fill_bits)
    //@variant T=i32|i64|f32|u8
    KERNEL(fill_null) {
        ...
    }

Buffers come first (in, out or inout, element type, name), then after ';' the constants, each a
u64 word. A variant line lists the definitions of one variant; 'a|b' alternatives multiply out. Each
definition NAME=value defines NAME as value and NAME_value as 1.
Lines 'SHARED(type, name, count);' in a body declare work-group memory.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import itertools
import os
import pathlib
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

# Dialect types -> GLSL types and the alignment of their buffer references.
GLSL_TYPES = {
    "i8": ("int8_t", 1), "u8": ("uint8_t", 1), "i16": ("int16_t", 2), "u16": ("uint16_t", 2),
    "i32": ("int", 4), "u32": ("uint", 4), "f32": ("float", 4),
    "i64": ("int64_t", 8), "u64": ("uint64_t", 8), "f64": ("double", 8), "f32x2": ("vec2", 8),
}
GLSL_EXTENSIONS = {
    "u8": "GL_EXT_shader_8bit_storage", "i8": "GL_EXT_shader_8bit_storage",
    "u16": "GL_EXT_shader_16bit_storage", "i16": "GL_EXT_shader_16bit_storage",
}
ACCESS = {"in": ("const ", "readonly "), "out": ("", ""), "inout": ("", "")}
SIGNATURE = re.compile(r"^//@kernel\s+(\w+)\s*\((.*)\)\s*$")
SHARED = re.compile(r"^\s*SHARED\(\s*(\w+)\s*,\s*(\w+)\s*,\s*([^)]+)\)\s*;\s*$")


@dataclass
class Buffer:
    access: str
    type: str
    name: str


@dataclass
class Kernel:
    name: str
    family: str
    buffers: list[Buffer]
    constants: list[str]
    parameters: list[str] = field(default_factory=list)
    variants: list[list[str]] = field(default_factory=list)
    body: str = ""


def fail(path: pathlib.Path, line: int, message: str) -> None:
    sys.exit(f"{path}:{line}: {message}")


def parse_signature(path: pathlib.Path, number: int, family: str, match: re.Match[str]) -> Kernel:
    buffers_text, _, constants_text = match.group(2).partition(";")
    buffers = []
    for item in filter(None, (part.strip() for part in buffers_text.split(","))):
        words = item.split()
        if len(words) != 3 or words[0] not in ACCESS:
            fail(path, number, f"a buffer is 'in|out|inout type name', not {item!r}")
        buffers.append(Buffer(*words))
    constants = [name.strip() for name in constants_text.split(",") if name.strip()]
    return Kernel(match.group(1), family, buffers, constants)


def parse_variant(path: pathlib.Path, number: int, kernel: Kernel, text: str) -> None:
    pairs = [item.split("=", 1) for item in text.split()]
    if any(len(pair) != 2 for pair in pairs):
        fail(path, number, "a variant is a list of NAME=value|value")
    names = [name for name, _ in pairs]
    if kernel.parameters and names != kernel.parameters:
        fail(path, number, f"every variant of {kernel.name} names {kernel.parameters}")
    kernel.parameters = names
    kernel.variants.extend(list(values) for values in itertools.product(*(value.split("|") for _, value in pairs)))


def read_block(lines: list[str], start: int, path: pathlib.Path) -> tuple[str, int]:
    """The text between the braces of the block opening at lines[start], and the line after it."""
    depth, body = 0, []
    for index in range(start, len(lines)):
        line = lines[index]
        if index > start:
            body.append(line)
        depth += line.count("{") - line.count("}")
        if depth == 0 and index > start:
            body.pop()
            return "\n".join(body), index + 1
    fail(path, start + 1, "unterminated kernel block")
    raise AssertionError


def parse_file(path: pathlib.Path) -> tuple[str, list[Kernel]]:
    family = path.stem
    lines = path.read_text(encoding="utf-8").splitlines()
    helpers, kernels = [], []
    pending = None
    index = 0
    while index < len(lines):
        line, number = lines[index], index + 1
        if (match := SIGNATURE.match(line)):
            pending = parse_signature(path, number, family, match)
            kernels.append(pending)
        elif line.startswith("//@variant "):
            if pending is None:
                fail(path, number, "a variant line before any kernel")
            parse_variant(path, number, pending, line[len("//@variant "):])
        elif line.startswith("KERNEL("):
            name = line[len("KERNEL("):line.index(")")]
            if pending is None or pending.name != name:
                fail(path, number, f"KERNEL({name}) without its //@kernel line")
            pending.body, index = read_block(lines, index, path)
            if not pending.variants:
                pending.variants = [[]]
            pending = None
            continue
        else:
            helpers.append(line)
        index += 1
    return "\n".join(helpers), kernels


def split_shared(body: str) -> tuple[list[tuple[str, str, str]], str]:
    shared, rest = [], []
    for line in body.splitlines():
        if (match := SHARED.match(line)):
            shared.append(match.groups())
        else:
            rest.append(line)
    return shared, "\n".join(rest)


def opencl_text(prelude: str, helpers: str, kernel: Kernel) -> str:
    """The kernel in OpenCL C; the engine prepends the variant's definitions."""
    shared, body = split_shared(kernel.body)
    parameters = [f"__global {ACCESS[b.access][0]}{b.type}* restrict {b.name}" for b in kernel.buffers]
    lines = [prelude, helpers]
    if kernel.constants:
        fields = " ".join(f"u64 {name};" for name in kernel.constants)
        lines.append(f"typedef struct {{ {fields} }} {kernel.name}_constants;")
        parameters.append(f"const {kernel.name}_constants constants_")
    lines.append(f"__kernel __attribute__((reqd_work_group_size(WG, 1, 1))) void {kernel.name}({', '.join(parameters)}) {{")
    lines += [f"    __local {t} {n}[{c}];" for t, n, c in shared]
    lines += [f"    const u64 {name} = constants_.{name};" for name in kernel.constants]
    lines += [body, "}"]
    return "\n".join(lines) + "\n"


def variant_definitions(definitions: dict[str, str]) -> list[str]:
    """NAME value and NAME_value 1 for each definition, so that kernels can test a variant with #if
    defined(T_f32) (the engine defines the same for OpenCL C)."""
    lines = []
    for name, value in definitions.items():
        lines += [f"#define {name} {value}", f"#define {name}_{value} 1"]
    return lines


# Dialect types that SPIR-V kernels hold in byte buffers, moved as byte pairs (see LOAD in
# prelude.h): the runtime accepts modules using 8-bit storage, not yet 16-bit storage.
BYTE_PAIR_TYPES = {"i16", "u16"}


def glsl_text(prelude: str, helpers: str, kernel: Kernel, variant: list[str]) -> str:
    definitions = dict(zip(kernel.parameters, variant))
    byte_pairs = definitions.get("T") in BYTE_PAIR_TYPES

    def resolve(name: str) -> str:
        element = definitions.get(name, name)
        return "u8" if byte_pairs and name == "T" else element

    element_types = sorted({resolve(b.type) for b in kernel.buffers})
    extensions = ["GL_EXT_buffer_reference", "GL_EXT_shader_explicit_arithmetic_types_int64"]
    extensions += sorted({GLSL_EXTENSIONS[t] for t in element_types if t in GLSL_EXTENSIONS})
    lines = ["#version 460"] + [f"#extension {name} : require" for name in extensions]
    if "f64" in element_types or "f64" in variant:
        lines.append("#define HAS_FP64 1")
    lines += variant_definitions(definitions)
    if byte_pairs:
        lines.append("#define T_AS_BYTE_PAIRS 1")
    lines.append(prelude)
    for element in element_types:
        glsl, align = GLSL_TYPES[element]
        lines.append(f"layout(buffer_reference, std430, buffer_reference_align = {align}) buffer Buf_{element} "
                     f"{{ {glsl} v[]; }};")
    members = [f"Buf_{resolve(b.type)} a_{b.name};" for b in kernel.buffers]
    members += [f"uint64_t c_{name};" for name in kernel.constants]
    lines.append(f"layout(push_constant, std430) uniform Arguments {{ {' '.join(members)} }} args;")
    lines.append("layout(local_size_x = 256) in;")
    shared, body = split_shared(kernel.body)
    # Helpers come before the buffers' names are defined (they may use the same names for locals)
    # and before work-group memory (whose sizes they may define).
    lines.append(helpers)
    lines += [f"shared {t} {n}[{c}];" for t, n, c in shared]
    lines += [f"#define {b.name} args.a_{b.name}.v" for b in kernel.buffers]
    lines.append("void main() {")
    lines += [f"    const u64 {name} = args.c_{name};" for name in kernel.constants]
    lines += [body, "}"]
    return "\n".join(lines) + "\n"


def compile_glsl(glslc: str, text: str, label: str, workdir: str) -> bytes:
    source = os.path.join(workdir, label + ".comp")
    output = os.path.join(workdir, label + ".spv")
    pathlib.Path(source).write_text(text, encoding="utf-8")
    result = subprocess.run([glslc, "--target-env=vulkan1.2", "-O", "-fshader-stage=compute", source, "-o", output],
                            capture_output=True, text=True)
    if result.returncode != 0:
        numbered = "\n".join(f"{i + 1:4} {line}" for i, line in enumerate(text.splitlines()))
        sys.exit(f"glslc failed on {label}:\n{result.stderr}\n{numbered}")
    return pathlib.Path(output).read_bytes()


def cxx_string(text: str) -> str:
    # Raw string literals have a length limit in some compilers; chunks keep each one short.
    chunks = [text[i:i + 4000] for i in range(0, len(text), 4000)] or [""]
    return "\n".join(f'R"vgk({chunk})vgk"' for chunk in chunks)


def cxx_words(data: bytes) -> str:
    words = [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]
    return ",".join(f"0x{w:08x}u" for w in words)


def write_outputs(out_dir: pathlib.Path, kernels: list[Kernel], opencl: dict[str, str],
                  spirv: dict[tuple[str, str], bytes], prelude: str) -> None:
    header = ["// Generated by engine/generate_kernels.py from engine/kernels: the catalog of engine kernels.",
              "#pragma once", "", "#include <cstdint>", "#include <span>", "#include <string_view>", "",
              "namespace vorentil::engine::kernels {", "",
              "struct KernelInfo {", "    std::string_view name;", "    uint32_t buffers;", "    uint32_t constants;",
              "    std::string_view parameters;  // the variant's definitions, comma-separated", "};", ""]
    for kernel in kernels:
        header.append(f'inline constexpr KernelInfo {kernel.name}{{"{kernel.name}", {len(kernel.buffers)}, '
                      f'{len(kernel.constants)}, "{",".join(kernel.parameters)}"}};')
    header += ["", "// The OpenCL C text of a kernel, without its variant's definitions; empty when unknown.",
               "std::string_view opencl_source(std::string_view kernel);",
               "// The SPIR-V of one variant (values comma-separated, in the order of the parameters); empty when",
               "// that variant is not built.",
               "std::span<const uint32_t> spirv(std::string_view kernel, std::string_view variant);",
               "// Every kernel and variant that was built, for the checks that build them all.",
               "struct BuiltVariant {", "    std::string_view kernel;", "    std::string_view variant;", "};",
               "std::span<const BuiltVariant> built_variants();",
               "// Every kernel of the catalog.",
               "std::span<const KernelInfo* const> catalog();",
               "// The dialect's prelude (prelude.h), for kernels generated at run time.",
               "std::string_view prelude_source();", "",
               "}  // namespace vorentil::engine::kernels", ""]
    (out_dir / "engine_kernels.h").write_text("\n".join(header), encoding="utf-8")

    body = ["// Generated by engine/generate_kernels.py: the engine's kernels as OpenCL C and SPIR-V.",
            '#include "engine_kernels.h"', "", "#include <algorithm>", "#include <array>", "",
            "namespace vorentil::engine::kernels {", "namespace {", ""]
    for index, (key, data) in enumerate(sorted(spirv.items())):
        body.append(f"constexpr uint32_t kSpirv{index}[] = {{{cxx_words(data)}}};")
    body += ["", "struct SpirvEntry {", "    std::string_view kernel;", "    std::string_view variant;",
             "    std::span<const uint32_t> words;", "};", "",
             "// Sorted by kernel, then variant.", "constexpr SpirvEntry kSpirv[] = {"]
    for index, (kernel, variant) in enumerate(sorted(spirv)):
        body.append(f'    {{"{kernel}", "{variant}", kSpirv{index}}},')
    body += ["};", "", "constexpr BuiltVariant kBuilt[] = {"]
    for kernel, variant in sorted(spirv):
        body.append(f'    {{"{kernel}", "{variant}"}},')
    body += ["};", "", "struct OpenClEntry {", "    std::string_view kernel;", "    std::string_view text;", "};", "",
             "constexpr OpenClEntry kOpenCl[] = {"]
    for name in sorted(opencl):
        body.append(f'    {{"{name}", {cxx_string(opencl[name])}}},')
    body += ["};", "", "}  // namespace", "",
             "std::string_view opencl_source(std::string_view kernel) {",
             "    for (const OpenClEntry& entry : kOpenCl)",
             "        if (entry.kernel == kernel) return entry.text;",
             "    return {};", "}", "",
             "std::span<const uint32_t> spirv(std::string_view kernel, std::string_view variant) {",
             "    const auto found = std::lower_bound(std::begin(kSpirv), std::end(kSpirv), std::pair{kernel, variant},",
             "                                        [](const SpirvEntry& entry, const auto& key) {",
             "                                            return std::pair{entry.kernel, entry.variant} < key;",
             "                                        });",
             "    if (found == std::end(kSpirv) || found->kernel != kernel || found->variant != variant) return {};",
             "    return found->words;", "}", "",
             "std::span<const BuiltVariant> built_variants() { return kBuilt; }", "",
             "std::span<const KernelInfo* const> catalog() {",
             "    static constexpr const KernelInfo* kCatalog[] = {" + ", ".join(f"&{k.name}" for k in kernels) + "};",
             "    return kCatalog;", "}", "",
             "std::string_view prelude_source() {",
             f"    static constexpr std::string_view kPrelude = {cxx_string(prelude)};",
             "    return kPrelude;", "}", "",
             "}  // namespace vorentil::engine::kernels", ""]
    (out_dir / "engine_kernels.cpp").write_text("\n".join(body), encoding="utf-8")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--glslc", required=True)
    parser.add_argument("--out-dir", required=True, type=pathlib.Path)
    parser.add_argument("--prelude", required=True, type=pathlib.Path)
    parser.add_argument("sources", nargs="+", type=pathlib.Path)
    args = parser.parse_args()
    prelude = args.prelude.read_text(encoding="utf-8")
    kernels, opencl, jobs = [], {}, []
    for path in sorted(args.sources):
        helpers, found = parse_file(path)
        for kernel in found:
            if any(k.name == kernel.name for k in kernels):
                sys.exit(f"{path}: kernel {kernel.name} is defined twice")
            kernels.append(kernel)
            opencl[kernel.name] = opencl_text(prelude, helpers, kernel)
            for variant in kernel.variants:
                jobs.append((kernel.name, ",".join(variant), glsl_text(prelude, helpers, kernel, variant)))
    args.out_dir.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as workdir, concurrent.futures.ThreadPoolExecutor() as pool:
        futures = {(name, variant): pool.submit(compile_glsl, args.glslc, text,
                                                f"{name}-{variant.replace(',', '-') or 'plain'}", workdir)
                   for name, variant, text in jobs}
        spirv = {key: future.result() for key, future in futures.items()}
    write_outputs(args.out_dir, kernels, opencl, spirv, prelude)


if __name__ == "__main__":
    main()
