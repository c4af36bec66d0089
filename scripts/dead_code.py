#!/usr/bin/env python3
"""Lists the engine's functions that nothing references, and fails on one not in the allow-list.

Reads the objects of a build tree (those that its compile_commands.json names) instead of linking
anything again: a function counts as used when some object of the tree, a program's, a test's, a
fuzz target's, a benchmark's or the engine's own, holds a relocation that names it (a call, an
address taken, a vtable slot). The definitions looked at are the out-of-line functions with
external linkage that engine sources (core/Orvane, tests excluded) compile. An alias of a used
symbol at the same address, such as the second constructor or destructor symbol of a class, counts
as used.

What it cannot see: functions defined inline in a header or in a class body, and templates, which
are only emitted where they are used (an unused one leaves no trace); a function that is only
referenced by another unused one (delete the first, and the next run names the second); a
virtual function, which its vtable always names; and whether the object that references a function
is itself linked into a program.

Usage: dead_code.py [--build DIR] [--allow FILE] [--list]
  --list prints every unreferenced function (allowed ones marked) and exits 0.
"""
import argparse
import json
import os
import re
import shlex
import struct
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

SHT_SYMTAB, SHT_RELA, SHT_SYMTAB_SHNDX = 2, 4, 18
STB_GLOBAL, STT_FUNC = 1, 2
SHN_UNDEF, SHN_LORESERVE, SHN_XINDEX = 0, 0xFF00, 0xFFFF
# Relocations of these sections describe the code (unwind tables, debug data), they do not use it.
SKIP_PREFIXES = (".debug", ".eh_frame", ".gcc_except_table", ".note")


def cstr(data, off):
    end = data.index(b"\0", off)
    return data[off:end].decode()


def read_object(args):
    """(definitions, referenced names) of one ELF object; definitions only when engine is set."""
    path, engine = args
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise SystemExit(f"{path}: not a 64-bit little-endian ELF object")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shnum, shstrndx = struct.unpack_from("<HH", data, 0x3C)
    first = struct.unpack_from("<IIQQQQIIQQ", data, shoff)
    if shnum == 0:
        shnum = first[5]
    if shstrndx == SHN_XINDEX:
        shstrndx = first[6]
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + 64 * i) for i in range(shnum)]
    names_off = sections[shstrndx][4]
    symtab = next((s for s in sections if s[1] == SHT_SYMTAB), None)
    if symtab is None:
        return [], set()
    sym_off, sym_size, strtab = symtab[4], symtab[5], sections[symtab[6]][4]
    xindex = next((s for s in sections if s[1] == SHT_SYMTAB_SHNDX), None)

    def symbol(i):
        return struct.unpack_from("<IBBHQQ", data, sym_off + 24 * i)

    def shndx(i, raw):
        if raw == SHN_XINDEX and xindex is not None:
            return struct.unpack_from("<I", data, xindex[4] + 4 * i)[0]
        return raw

    used = set()
    for s in sections:
        if s[1] != SHT_RELA or s[5] == 0:
            continue
        target = cstr(data, names_off + sections[s[7]][0]) if s[7] < shnum else ""
        if target.startswith(SKIP_PREFIXES):
            continue
        infos = memoryview(data)[s[4]:s[4] + s[5]].cast("Q")[1::3]
        for info in set(infos):
            i = info >> 32
            if i:
                name = symbol(i)[0]
                if name:
                    used.add(cstr(data, strtab + name))

    defs = []
    if engine:
        for i in range(1, sym_size // 24):
            name, info, _, raw_shndx, value, _ = symbol(i)
            if info >> 4 != STB_GLOBAL or info & 0xF != STT_FUNC or raw_shndx == SHN_UNDEF:
                continue
            sec = shndx(i, raw_shndx)
            if sec >= SHN_LORESERVE and raw_shndx != SHN_XINDEX:
                continue
            defs.append((cstr(data, strtab + name), sec, value))
    return defs, used



# Comments, string and character literals, so that a name in them does not count.
_NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                    re.S)


def code_tokens(path, cache={}):
    """Identifier counts of a source file, outside comments and literals (empty when missing)."""
    if path not in cache:
        try:
            text = open(path, encoding="utf-8", errors="replace").read()
        except OSError:
            text = ""
        counts = {}
        for t in re.findall(r"[A-Za-z_]\w*", _NOISE.sub(" ", text)):
            counts[t] = counts.get(t, 0) + 1
        cache[path] = counts
    return cache[path]


def last_name(pretty):
    """The unqualified name of a demangled function: Bar of ns::Foo::Bar(int) const, Foo of a
    constructor, the class of an operator or a destructor."""
    depth, end = 0, len(pretty)
    for i in range(len(pretty) - 1, -1, -1):  # the parameter list is the last top-level (...)
        c = pretty[i]
        if c == ")":
            depth += 1
        elif c == "(":
            depth -= 1
            if depth == 0:
                end = i
                break
    head = re.sub(r"\[abi:\w+\]", "", pretty[:end])
    parts, depth, cur = [], 0, ""
    for c in head:
        if c in "<(":
            depth += 1
        elif c in ">)":
            depth -= 1
        if c == ":" and depth == 0:
            if cur:
                parts.append(cur)
            cur = ""
        else:
            cur += c
    parts.append(cur)
    name = re.sub(r"<.*", "", parts[-1]).strip()
    if name.startswith(("operator", "~")) and len(parts) > 1:
        return re.sub(r"<.*", "", parts[-2]).strip(), 2
    return name, 1


def named_in_source(pretty, source):
    """Whether the function's name appears in its own .cpp, or in the header of the same name,
    beyond its definition and one declaration: then a caller in that file may have inlined every
    call, which leaves no relocation behind."""
    name, weight = last_name(pretty)
    if not re.fullmatch(r"[A-Za-z_]\w*", name):
        return True
    in_cpp = code_tokens(source).get(name, 0)
    in_h = code_tokens(os.path.splitext(source)[0] + ".h").get(name, 0)
    # A constructor's definition names its class twice (Foo::Foo); an operator or a destructor is
    # looked up by its class, which its definition names once.
    return in_cpp > (2 if weight == 1 and pretty_is_ctor(pretty, name) else 1) or in_h > 1


def pretty_is_ctor(pretty, name):
    return re.search(r"\b" + re.escape(name) + r"::" + re.escape(name) + r"\(", pretty) is not None


def object_of(entry):
    if "output" in entry:
        out = entry["output"]
    else:
        argv = entry.get("arguments") or shlex.split(entry["command"])
        out = argv[argv.index("-o") + 1]
    return os.path.normpath(os.path.join(entry["directory"], out))


def is_engine_source(path, root):
    rel = os.path.relpath(path, root)
    return (rel.startswith("core/Orvane/") and rel.endswith(".cpp")
            and not rel.endswith(("_test.cpp", "_fuzz.cpp", "_bench.cpp")))


def demangle(names):
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                             check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return list(names)
    return out if len(out) == len(names) else list(names)


def main():
    root = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(root, "build", "default"))
    ap.add_argument("--allow", default=os.path.join(root, "core", "dead_code.txt"))
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args()

    # The sources the tree was configured from (another checkout's tree may be read).
    src_root = root
    for line in open(os.path.join(a.build, "CMakeCache.txt")):
        if line.startswith("CMAKE_HOME_DIRECTORY:INTERNAL="):
            src_root = os.path.realpath(line.split("=", 1)[1].strip())
    db = os.path.join(a.build, "compile_commands.json")
    entries = json.load(open(db))
    jobs, missing, sources = [], [], {}
    for e in entries:
        obj = object_of(e)
        if not obj.endswith(".o"):
            continue  # a precompiled header
        if not os.path.exists(obj):
            missing.append(obj)
            continue
        src = os.path.realpath(os.path.join(e["directory"], e["file"]))
        jobs.append((obj, is_engine_source(src, src_root)))
        sources[obj] = src
    if missing:
        print(f"{len(missing)} objects of {a.build} are not built (build the tree first), e.g.\n  "
              + "\n  ".join(missing[:5]), file=sys.stderr)
        return 2

    used = set()
    unused = {}  # mangled name -> object
    with ProcessPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        results = list(pool.map(read_object, jobs, chunksize=16))
    for (obj, _), (defs, refs) in zip(jobs, results):
        used |= refs
    for (obj, _), (defs, refs) in zip(jobs, results):
        groups = {}
        for name, sec, value in defs:
            groups.setdefault((sec, value), []).append(name)
        for names in groups.values():
            if not any(n in used for n in names):
                for n in names:
                    unused[n] = obj

    allowed = {}
    if os.path.exists(a.allow):
        for line in open(a.allow):
            line = line.split("#", 1)[0].strip()
            if line:
                allowed[line] = False
    mangled = sorted(unused)
    pretty = demangle(mangled)
    rows, seen = [], set()
    for p, m in zip(pretty, mangled):
        src = sources[unused[m]]
        if p in seen or named_in_source(p, src):
            continue  # a constructor's second symbol; or possibly called where it is defined
        seen.add(p)
        rows.append((p, m, os.path.relpath(src, src_root)))
    rows.sort()
    fresh = []
    for p, m, obj in rows:
        key = next((k for k in (p, m) if k in allowed), None)
        if key is not None:
            allowed[key] = True
        else:
            fresh.append((p, obj))
        if a.list:
            print(("allowed  " if key else "unused   ") + p + "   [" + obj + "]")
    if a.list:
        print(f"{len(rows)} unreferenced engine functions ({len(rows) - len(fresh)} allowed)")
        return 0
    stale = [k for k, hit in allowed.items() if not hit]
    if fresh or stale:
        if fresh:
            print("engine functions that nothing references (delete them, or allow one in "
                  f"{os.path.relpath(a.allow, root)} with the reason):", file=sys.stderr)
            for p, obj in fresh:
                print(f"  {p}   [{obj}]", file=sys.stderr)
        if stale:
            print("allow-list entries that name no unreferenced function (remove them):",
                  file=sys.stderr)
            for k in stale:
                print(f"  {k}", file=sys.stderr)
        return 1
    print(f"no unreferenced engine functions ({len(rows)} allowed, {len(jobs)} objects read)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
