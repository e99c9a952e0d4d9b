#!/usr/bin/env python3
"""Compares the Windows names the product uses under our headers (Platform/include) with the same
names under mingw-w64's headers.

The names come from the product sources themselves (Sys/, DrvProp/ and Platform/afx, which both
builds compile): every identifier they spell that Platform/include declares or defines, what our
function-like macros among them expand to, and the declarations of the driver-program contract
header (Sys/public/kvmd_control.h), which both builds compile too. Two
probes are made from them, one for the kernel headers the driver includes and one for the Win32
headers the program includes. Each probe is compiled twice, by the host g++ against
Platform/include and by x86_64-w64-mingw32-g++ against mingw-w64's headers with the flags the
Windows build gives the product; each compiler writes its own tree of the probe
(-fdump-lang-raw), and this script describes every name from that tree the same way for both:

  routine      its type (return and parameter types, variadic or not)
  data symbol  its type
  type         what it stands for; a structure or union (also the one a pointer type points
               to) with its size, alignment, bases and every field's byte offset and type
               (nested anonymous records field by field; named records it embeds once each,
               as "struct TAG"), an interface with its virtual methods in vtable order
  enumerator   its enumeration and value
  macro        the value and type of a constant, the type a type macro names, the type of an
               expression; a function-like macro is only known as one

Integer types are described by width and signedness (ULONG is `unsigned int` in the host's
LP64 and `unsigned long` in Windows' LLP64: both are 32-bit unsigned), char, wchar_t and bool
by name, records by tag and layout, pointers by what they point to.

The two descriptions are compared line by line. A difference fails the check unless
known-differences.txt lists the name (or the field, or the method) with the reason it does not
matter; an entry that no longer matches a difference fails it too, so the list stays true. The
file's head gives the three rules that hold without an entry.

  header_check.py --root REPO --out FOLDER
"""

import argparse
import os
import re
import subprocess
import sys
from collections import defaultdict

# How GCC's raw dump marks a virtual method: its specifier field reads "virt".
VIRTUAL_METHOD = re.compile(r"\b[a-z]+: virt\b")

MINGW = "x86_64-w64-mingw32"
MINGW_INCLUDE = f"/usr/{MINGW}/include"

# ---- names the product uses ------------------------------------------------------------------

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def strip_comments_and_literals(text):
    """Removes comments, string and character literals (their text is not names)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append(" 0 ")
        else:
            out.append(c)
            i += 1
    return "".join(out)


def source_files(folder):
    for base, _, files in os.walk(folder):
        for name in sorted(files):
            if name.endswith((".h", ".cpp", ".rc")):
                yield os.path.join(base, name)


def product_names(folders):
    """The identifiers of the sources under the folders, and the angle-bracket headers they
    include, in the order a source meets them (quoted includes followed)."""
    names, includes = set(), []
    files = [path for folder in folders for path in source_files(folder)]
    by_name = defaultdict(list)
    for path in files:
        by_name[os.path.basename(path)].append(path)
    texts = {}
    for path in files:
        with open(path, encoding="utf-8") as f:
            texts[path] = f.read()
        names.update(IDENT.findall(strip_comments_and_literals(texts[path])))

    def expand(path, seen):
        if path in seen or path not in texts:
            return
        seen.add(path)
        for quote, inc in re.findall(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', texts[path], re.M):
            if quote == "<":
                if inc not in includes:
                    includes.append(inc)
                continue
            near = os.path.normpath(os.path.join(os.path.dirname(path), inc))
            target = near if near in texts else next(iter(by_name.get(os.path.basename(inc), [])), None)
            if target is not None:
                expand(target, seen)

    for path in files:
        if not path.endswith(".h"):
            expand(path, set())
    for path in files:
        expand(path, set())
    return names, includes


# ---- the compiler's tree ---------------------------------------------------------------------

NODE = re.compile(r"^@(\d+)\s+(\w+)\s+(.*?)(?=^@\d|\Z)", re.M | re.S)
ATTR = re.compile(r"(\w+)\s*:\s+(\S+)")


class Tree:
    """The nodes of a -fdump-lang-raw file: id -> (code, attributes, flags text)."""

    def __init__(self, path):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.nodes = {}
        for m in NODE.finditer(text):
            code, body = m.group(2), " ".join(m.group(3).split())
            attrs = defaultdict(list)
            if code == "identifier_node":
                s = re.match(r"strg:\s(.*?)\s*lngt:", body)
                attrs["strg"].append(s.group(1) if s else body)
            else:
                for key, value in ATTR.findall(body):
                    attrs[key].append(value)
            self.nodes[m.group(1)] = (code, attrs, body)

    def code(self, ref):
        return self.nodes[ref.lstrip("@")][0]

    def get(self, ref, key):
        values = self.nodes[ref.lstrip("@")][1].get(key)
        return values[0] if values else None

    def all(self, ref, key):
        return self.nodes[ref.lstrip("@")][1].get(key, [])

    def body(self, ref):
        return self.nodes[ref.lstrip("@")][2]

    def ident(self, ref):
        """The string of an identifier, or of a declaration's name."""
        if ref is None:
            return None
        if self.code(ref) == "identifier_node":
            return self.get(ref, "strg")
        return self.ident(self.get(ref, "name"))

    def integer(self, ref):
        if ref is None or self.code(ref) != "integer_cst":
            return None
        v = self.get(ref, "int")
        try:
            return int(v, 0)
        except (TypeError, ValueError):
            return v

    def chain(self, ref, link="chain"):
        while ref is not None:
            yield ref
            ref = self.get(ref, link)


def qualifiers(tree, t):
    q = tree.get(t, "qual") or ""
    return "".join(w for c, w in (("c", "const "), ("v", "volatile "), ("r", "restrict ")) if c in q)


def record_name(tree, t):
    """A record's or enumeration's tag. Windows' headers tag `typedef struct _X {...} X`, and
    some of mingw-w64's `typedef struct X {...} X`: the product names X, so one leading
    underscore is not compared."""
    name = tree.ident(tree.get(t, "name"))
    if name is None or name.startswith("._anon") or name.startswith("<"):
        return None
    return name[1:] if name.startswith("_") and not name.startswith("__") else name


class Describer:
    def __init__(self, tree):
        self.tree = tree
        # Named records that a described record embeds by value: each is laid out once, under
        # "struct TAG", after the names.
        self.embedded = []

    def type(self, t, depth=0):
        """One line for a type: what the compiler sees, with integer widths instead of names."""
        tree = self.tree
        code = tree.code(t)
        quals = qualifiers(tree, t)
        main = tree.get(t, "unql")
        if main is not None and code not in ("function_type", "method_type"):
            return quals + self.type(main, depth)
        if code in ("integer_type", "enumeral_type", "boolean_type"):
            name = tree.ident(tree.get(t, "name")) or ""
            prec = tree.get(t, "prec")
            sign = "u" if tree.get(t, "sign") == "unsigned" else "i"
            if code == "boolean_type":
                return quals + "bool"
            if code == "enumeral_type":
                return quals + f"enum {record_name(tree, t) or '(anonymous)'}:{sign}{prec}"
            if name in ("char", "wchar_t", "char8_t", "char16_t", "char32_t"):
                return quals + f"{name}:{sign}{prec}"
            return quals + f"{sign}{prec}"
        if code == "real_type":
            return quals + f"float{tree.get(t, 'prec')}"
        if code == "void_type":
            return quals + "void"
        if code == "nullptr_type":
            return quals + "nullptr_t"
        if code == "pointer_type":
            return quals + "ptr(" + self.type(tree.get(t, "ptd"), depth + 1) + ")"
        if code == "reference_type":
            return quals + "ref(" + self.type(tree.get(t, "refd"), depth + 1) + ")"
        if code == "array_type":
            domain = tree.get(t, "domn")
            count = "?"
            if domain is not None:
                top = tree.integer(tree.get(domain, "max"))
                count = "?" if top is None else str(int(top) + 1)
            return quals + f"array[{count}](" + self.type(tree.get(t, "elts"), depth + 1) + ")"
        if code in ("function_type", "method_type"):
            return self.function(t, depth)
        if code in ("record_type", "union_type"):
            name = record_name(tree, t)
            kind = "union" if code == "union_type" else "struct"
            if name is not None:
                return quals + f"{kind} {name}"
            return quals + f"{kind} (anonymous) size={self.size(t)}"
        if code == "vector_type":
            return quals + f"vector({self.type(tree.get(t, 'elts'), depth + 1)})size={self.size(t)}"
        return quals + code

    def function(self, t, depth=0):
        tree = self.tree
        params = []
        variadic = True
        for item in tree.chain(tree.get(t, "prms"), "chan"):
            value = tree.get(item, "valu")
            if value is not None and tree.code(value) == "void_type":
                variadic = False
                break
            params.append(self.type(value, depth + 1))
        if tree.code(t) == "method_type" and params:
            params = params[1:]  # the object pointer
        if params and params[-1] == "struct source_location":
            # The simulated kernel's routines take the caller's place as a defaulted last
            # parameter (its verifier reports call sites); a call as the product writes it is
            # the same call.
            params = params[:-1]
        if variadic:
            params.append("...")
        return "fn(" + ", ".join(params) + ") -> " + self.type(tree.get(t, "retn"), depth + 1)

    def value(self, ref):
        """An integer constant's value as its type reads it (the tree prints it signed)."""
        value = self.tree.integer(ref)
        if not isinstance(value, int):
            return value
        t = self.tree.get(ref, "type")
        if t is not None and self.tree.get(t, "sign") == "unsigned" and value < 0:
            value += 1 << int(self.tree.get(t, "prec") or 64)
        return value

    def size(self, t):
        bits = self.tree.integer(self.tree.get(t, "size"))
        return "?" if not isinstance(bits, int) else str(bits // 8)

    def record(self, t, path, lines, depth=0, offset=0):
        """Lines for a structure, union or interface: its layout and members."""
        tree = self.tree
        main = tree.get(t, "unql") or t
        code = tree.code(main)
        kind = "union" if code == "union_type" else "struct"
        lines.append(f"{path}: {kind} {record_name(tree, main) or '(anonymous)'} size={self.size(main)} "
                     f"align={int(tree.get(main, 'algn') or 0) // 8}")
        if depth > 8:
            return
        binfo = tree.get(main, "binf")
        if binfo is not None:
            for base in tree.all(binfo, "binf"):
                lines.append(f"{path}: base {self.type(tree.get(base, 'type'))}")
        anonymous = 0
        for field in tree.chain(tree.get(main, "flds")):
            fcode = tree.code(field)
            body = tree.body(field)
            if fcode != "field_decl" or "note: artificial" in body:
                continue
            name = tree.ident(field)
            ftype = tree.get(field, "type")
            bits = tree.integer(tree.get(field, "bpos"))
            bits = bits if isinstance(bits, int) else 0
            if name is None:
                anonymous += 1
                name = f"(anonymous {anonymous})"
            where = f"@{offset + bits // 8}"
            if "bitfield" in body:
                width = tree.integer(tree.get(field, "size"))
                where = f"@bit{offset * 8 + bits}:{width}"
                lines.append(f"{path}.{name}: {where} {self.type(ftype)}")
                continue
            inner = tree.get(ftype, "unql") or ftype
            shown = self.type(ftype)
            if tree.code(inner) in ("record_type", "union_type") and record_name(tree, inner) is not None:
                # An embedded named record: its size here, its fields under "struct TAG".
                shown += f" size={self.size(inner)}"
                self.embed(inner)
            lines.append(f"{path}.{name}: {where} {shown}")
            if tree.code(inner) in ("record_type", "union_type") and record_name(tree, inner) is None:
                self.record(inner, f"{path}.{name}", lines, depth + 1, 0)
            elif tree.code(inner) == "array_type":
                elements = tree.get(inner, "elts")
                elements = tree.get(elements, "unql") or elements
                if tree.code(elements) in ("record_type", "union_type") and record_name(tree, elements) is None:
                    self.record(elements, f"{path}.{name}[]", lines, depth + 1, 0)
                elif tree.code(elements) in ("record_type", "union_type"):
                    self.embed(elements)
        for slot, method in enumerate(self.vtable(main)):
            method_name, method_type = method.split(" ", 1)
            lines.append(f"{path}::{method_name}: virtual {slot} {method_type}")

    def embed(self, t):
        if t not in self.embedded and self.tree.get(t, "size") is not None:
            self.embedded.append(t)

    def embedded_records(self):
        """'struct TAG' -> lines, for every embedded record (and what those embed)."""
        done = {}
        index = 0
        while index < len(self.embedded):
            t = self.embedded[index]
            index += 1
            kind = "union" if self.tree.code(t) == "union_type" else "struct"
            name = f"{kind} {record_name(self.tree, t)}"
            if name not in done:
                lines = []
                self.record(t, name, lines)
                done[name] = lines
        return done

    def vtable(self, t):
        """The virtual methods in their slots: the primary base's, overridden in place, then
        the ones the class adds, in declaration order."""
        tree = self.tree
        slots = []
        binfo = tree.get(t, "binf")
        bases = tree.all(binfo, "binf") if binfo is not None else []
        if bases:
            base = tree.get(bases[0], "type")
            slots = self.vtable(tree.get(base, "unql") or base)
        for field in tree.chain(tree.get(t, "flds")):
            body = tree.body(field)
            if tree.code(field) != "function_decl" or not VIRTUAL_METHOD.search(body):
                continue
            if "note: artificial" in body:
                continue
            method = f"{tree.ident(field)} {self.function(tree.get(field, 'type'))}"
            if method in slots:
                continue
            slots.append(method)
        return slots


# ---- probes ----------------------------------------------------------------------------------

class Side:
    """One compiler with its header set, as the product's build uses it."""

    def __init__(self, name, compiler, kernel_flags, user_flags):
        self.name = name
        self.compiler = compiler
        self.flags = {"kernel": kernel_flags, "user": user_flags}

    def run(self, tu, source, extra, check=True):
        cmd = [self.compiler, "-std=c++20", "-fshort-wchar", "-fno-exceptions", "-fno-rtti",
               "-w", "-fmax-errors=0", "-ftrack-macro-expansion=0"] + self.flags[tu] + extra + [source]
        result = subprocess.run(cmd, capture_output=True, text=True)
        if check and result.returncode != 0:
            sys.exit(f"header-check: {self.name} compile of {source} failed:\n{result.stderr}")
        return result


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def macros(side, tu, includes_text, out):
    """Macro name -> (function-like, defining file, body) for the side's headers."""
    source = os.path.join(out, f"{side.name}-{tu}-macros.cpp")
    write(source, includes_text)
    text = side.run(tu, source, ["-E", "-dD"]).stdout
    found = {}
    current = ""
    for line in text.splitlines():
        m = re.match(r'# \d+ "([^"]*)"', line)
        if m:
            current = m.group(1)
            continue
        m = re.match(r"#define ([A-Za-z_][A-Za-z0-9_]*)(\([^)]*\))?(.*)", line)
        if m:
            found[m.group(1)] = (m.group(2) is not None, current, m.group(3))
    return found


def through_macros(names, defined):
    """The names, and the names that the function-like macros among them expand to."""
    result = set(names)
    work = [name for name in names if name in defined and defined[name][0]]
    while work:
        for ident in IDENT.findall(defined[work.pop()][2]):
            if ident.upper().startswith("KV"):
                continue  # our headers' own helpers, not Windows names
            if ident not in result:
                result.add(ident)
                if ident in defined and defined[ident][0]:
                    work.append(ident)
    return result


# Macro probes: a constant with its value, a type, or any expression's type. A form that does not
# compile for a name says what the name is not.
MACRO_FORMS = {
    "value": "constexpr auto kv_value_{i} = ({n});",
    "type": "using kv_type_{i} = {n};",
    "expr": "using kv_expr_{i} = decltype(({n}));",
}


def probe_lines(side, tu, source, head, lines):
    """Drops the probe lines that do not compile on this side; returns the rest."""
    bad = set()
    for _ in range(8):
        kept = [line for k, line in enumerate(lines) if k not in bad]
        index = [k for k in range(len(lines)) if k not in bad]
        write(source, head + "\n".join(kept) + "\n")
        result = side.run(tu, source, ["-fsyntax-only"], check=False)
        if result.returncode == 0:
            return kept
        first = head.count("\n") + 1
        base = os.path.basename(source)
        found = set()
        for m in re.finditer(re.escape(base) + r":(\d+):", result.stderr):
            line = int(m.group(1)) - first
            if 0 <= line < len(index):
                found.add(index[line])
        if not found:
            sys.exit(f"header-check: {side.name} {tu} probe does not compile:\n{result.stderr[:4000]}")
        bad |= found
    sys.exit(f"header-check: {side.name} {tu} probe does not settle")


def describe_side(side, tu, names, includes_text, out):
    """Lines 'NAME: ...' describing each of the names on this side."""
    defined = macros(side, tu, includes_text, out)
    head = includes_text
    lines, forms = [], []
    for i, name in enumerate(sorted(names)):
        if name in defined and not defined[name][0]:
            for form, pattern in MACRO_FORMS.items():
                lines.append(pattern.format(i=i, n=name))
                forms.append((name, form, f"kv_{form}_{i}", lines[-1]))
    source = os.path.join(out, f"{side.name}-{tu}-probe.cpp")
    kept = set(probe_lines(side, tu, source, head, lines))
    dump = os.path.join(out, f"{side.name}-{tu}.raw")
    side.run(tu, source, ["-fsyntax-only", f"-fdump-lang-raw={dump}"])
    tree = Tree(dump)
    describer = Describer(tree)

    # Declarations at namespace scope, and enumerators of enumerations there, by name.
    unit = None
    for ref, (code, _, _) in tree.nodes.items():
        if code == "translation_unit_decl":
            unit = ref
            break
    decls = defaultdict(list)
    for ref, (code, attrs, body) in tree.nodes.items():
        if code not in ("function_decl", "var_decl", "type_decl", "const_decl"):
            continue
        scope = (attrs.get("scpe") or [None])[0]
        if scope is None:
            continue
        scope = scope.lstrip("@")
        if scope != unit and not (code == "const_decl" and tree.code(scope) == "enumeral_type"):
            continue
        name = tree.ident(ref)
        if name in names:
            decls[name].append(ref)
    generated = {}
    for ref, (code, attrs, body) in tree.nodes.items():
        if code in ("var_decl", "type_decl"):
            name = tree.ident(ref)
            if name and name.startswith("kv_"):
                generated[name] = ref

    described, embeds = {}, {}
    for name in sorted(names):
        describer.embedded = []
        result = []
        if name in defined and defined[name][0] and decls.get(name):
            # Also a function-like macro (USBD_STATUS(x)); the product names the declaration.
            for ref in decls[name]:
                result += describe_decl(tree, describer, name, ref)
        elif name in defined and defined[name][0]:
            result.append(f"{name}: function-like macro")
        elif name in defined:
            found = {}
            for macro, form, var, line in forms:
                if macro == name and line in kept and var in generated:
                    found[form] = generated[var]
            if "expr" in found:
                expr = tree.get(found["expr"], "type")
                shown = describer.type(expr)
                if shown.startswith("ref(fn("):
                    result.append(f"{name}: routine {shown[4:-1]}")
                elif shown.startswith("ref(") and "value" not in found:
                    # An object the macro names, as a declared variable would be.
                    result.append(f"{name}: data {shown[4:-1]}")
                elif "value" in found:
                    value = describer.value(tree.get(found["value"], "init"))
                    result.append(f"{name}: constant {shown}" + ("" if value is None else f" = {value}"))
                else:
                    result.append(f"{name}: expression {shown}")
            elif "type" in found:
                result.append(f"{name}: type {describer.type(tree.get(found['type'], 'type'))}")
            if not result:
                result.append(f"{name}: macro, neither a value nor a type")
        else:
            for ref in decls.get(name, []):
                result += describe_decl(tree, describer, name, ref)
        if result:
            described[name] = sorted(set(result), key=result.index)
        embeds[name] = describer.embedded_records()
    return described, defined, decls, embeds


def describe_decl(tree, describer, name, ref):
    code = tree.code(ref)
    body = tree.body(ref)
    t = tree.get(ref, "type")
    if code == "function_decl":
        if "note: artificial" in body:
            return []
        return [f"{name}: routine {describer.function(t)}"]
    if code == "var_decl":
        value = describer.value(tree.get(ref, "init"))
        shown = f" = {value}" if value is not None else ""
        return [f"{name}: data {describer.type(t)}{shown}"]
    if code == "const_decl":
        return [f"{name}: enumerator of {describer.type(t)} = {describer.value(tree.get(ref, 'cnst'))}"]
    lines = []
    inner = tree.get(t, "unql") or t
    if tree.code(inner) == "pointer_type":
        # A pointer type (PIRP, PURB ...): the record it points to, laid out under NAME*.
        pointee = tree.get(inner, "ptd")
        pointee = tree.get(pointee, "unql") or pointee
        if tree.code(pointee) in ("record_type", "union_type") and tree.get(pointee, "size") is not None:
            lines.append(f"{name}: type {describer.type(t)}")
            describer.record(pointee, name + "*", lines)
            return lines
    if tree.code(inner) in ("record_type", "union_type"):
        if tree.get(inner, "flds") is None and tree.get(inner, "size") is None:
            return [f"{name}: incomplete {describer.type(t)}"]
        if record_name(tree, inner) != name:
            lines.append(f"{name}: type {describer.type(t)}")
        describer.record(inner, name, lines)
        return lines
    return [f"{name}: type {describer.type(t)}"]


# ---- comparison ------------------------------------------------------------------------------

# A listed structure whose fields the product never names: its size and alignment must agree.
LAYOUT_ONLY = "layout only:"


def read_known(path):
    """'TU NAME: reason' lines -> {(tu, name): reason}."""
    known = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            m = re.match(r"(kernel|user) ((?:struct |union )?[A-Za-z_][A-Za-z0-9_]*(?:\*?(?:\.|::)[A-Za-z_][A-Za-z0-9_.]*)?): (\S.*)", line)
            if not m:
                sys.exit(f"header-check: {path}:{number}: want 'kernel|user NAME: reason'")
            known[(m.group(1), m.group(2))] = m.group(3)
    return known


def is_member_line(name, line):
    """A line about a member of NAME's record (NAME.x: or NAME*.x:), not about NAME itself."""
    return line.startswith(name + ".") or line.startswith(name + "*.")


def member_of(name, key):
    """A known-differences key for a field (NAME.x, NAME*.x) or method (NAME::m, NAME*::m)."""
    return any(key.startswith(name + sep) for sep in (".", "*.", "::", "*::"))


def covered(line, key):
    return line.startswith(key + ":") or line.startswith(key + ".")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    platform = os.path.join(root, "Platform", "include")
    here = os.path.dirname(os.path.abspath(__file__))

    # The driver's sources see the kernel headers; the program and its framework the Win32 ones
    # and the shared contract header.
    folders = {
        "kernel": [os.path.join(root, "Sys")],
        "user": [os.path.join(root, "DrvProp"), os.path.join(root, "Platform", "afx"),
                 os.path.join(root, "Sys", "public")],
    }
    host = Side("host", os.environ.get("CXX_HOST", "g++"),
                ["-I" + platform], ["-I" + platform, "-DUNICODE", "-D_UNICODE"])
    mingw = Side("mingw-w64", os.environ.get("CXX_MINGW", f"{MINGW}-g++"),
                 ["-isystem", os.path.join(MINGW_INCLUDE, "ddk"),
                  "-include", os.path.join(root, "Platform", "wincross", "wincross_compat.h")],
                 ["-DUNICODE", "-D_UNICODE"])
    known = read_known(os.path.join(here, "known-differences.txt"))
    contract = os.path.join(root, "Sys", "public", "kvmd_control.h")

    failures, listed, seen_known = [], [], set()
    summary = []
    for tu, dirs in folders.items():
        names, includes = product_names(dirs)
        ours = [inc for inc in includes if os.path.exists(os.path.join(platform, inc))]
        if tu == "kernel":
            ours = ["wdm.h"] + [inc for inc in ours if inc != "wdm.h"]
        else:
            ours = ["windows.h"] + [inc for inc in ours if inc != "windows.h"]
        includes_text = "".join(f"#include <{inc}>\n" for inc in ours)
        includes_text += f'#include "{contract}"\n'

        # The Windows names: what Platform/include declares or defines, and the contract's
        # constants built from them.
        # What the product spells, and what our function-like macros among those expand to.
        names = through_macros(names, macros(host, tu, includes_text, out))
        host_all, host_macros, host_decls, host_embeds = describe_side(host, tu, names, includes_text, out)
        windows_names = set(host_decls)
        for name, (_, where, _) in host_macros.items():
            if name in names and (where.startswith(platform) or where == contract):
                windows_names.add(name)
        # The tree gives a declaration's file by its base name only. The contract header's own
        # records are compared too: both builds compile it.
        ours_files = {name for _, _, files in os.walk(platform) for name in files}
        ours_files.add(os.path.basename(contract))
        host_tree = Tree(os.path.join(out, f"host-{tu}.raw"))
        for name in list(windows_names):
            if name in host_macros:
                continue
            refs = host_decls.get(name, [])
            if not any((host_tree.get(r, "srcp") or "").split(":")[0] in ours_files for r in refs):
                windows_names.discard(name)
        mingw_all, _, _, mingw_embeds = describe_side(mingw, tu, windows_names, includes_text, out)

        host_lines, mingw_lines = [], []
        differing = theirs_only = 0
        # The named records that the described ones embed by value, laid out once each. One
        # that only one side embeds shows as the embedding member's type already.
        host_records, mingw_records = {}, {}
        for name in windows_names:
            host_records.update(host_embeds.get(name, {}))
            mingw_records.update(mingw_embeds.get(name, {}))
        records = set(host_records) & set(mingw_records)
        host_all.update({name: host_records[name] for name in records})
        mingw_all.update({name: mingw_records[name] for name in records})
        windows_names |= records
        for name in sorted(windows_names):
            a = host_all.get(name, [f"{name}: absent"])
            b = mingw_all.get(name, [f"{name}: absent"])
            host_lines += a
            mingw_lines += b
            # A member that mingw-w64 declares and ours leaves out (an alternative of a union,
            # a field of a record only handed through) cannot be used by the product; if it
            # moved another member or changed the size, those lines show it.
            before = len(b)
            ours = {line.split(": ", 1)[0] for line in a}
            b = [line for line in b if line.split(": ", 1)[0] in ours or not is_member_line(name, line)]
            theirs_only += before - len(b)
            # Members listed with the reason their difference does not matter.
            for (ktu, key), reason in known.items():
                if ktu == tu and key != name and member_of(name, key):
                    if any(line.startswith(key + ":") or line.startswith(key + ".")
                           for line in a + b if line not in a or line not in b):
                        seen_known.add((ktu, key))
                        listed.append(f"{tu} {key}: {reason}")
                    a = [line for line in a if not covered(line, key)]
                    b = [line for line in b if not covered(line, key)]
            if a == b:
                if (tu, name) in known:
                    failures.append(f"{tu} {name}: listed in known-differences.txt but no longer differs")
                    seen_known.add((tu, name))
                continue
            differing += 1
            reason = known.get((tu, name))
            if reason is not None:
                seen_known.add((tu, name))
                listed.append(f"{tu} {name}: {reason}")
                if reason.startswith(LAYOUT_ONLY):
                    # Only what the product relies on: the type's size and alignment.
                    a = [line for line in a if not is_member_line(name, line)]
                    b = [line for line in b if not is_member_line(name, line)]
                if not reason.startswith(LAYOUT_ONLY) or a == b:
                    continue
            only_a = [line for line in a if line not in b]
            only_b = [line for line in b if line not in a]
            failures.append(f"{tu} {name}:\n" + "".join(f"    host:      {line}\n" for line in only_a)
                            + "".join(f"    mingw-w64: {line}\n" for line in only_b))
        write(os.path.join(out, f"{tu}-host.txt"), "\n".join(host_lines) + "\n")
        write(os.path.join(out, f"{tu}-mingw-w64.txt"), "\n".join(mingw_lines) + "\n")
        summary.append(f"{tu}: {len(windows_names)} names, {len(host_lines)} lines, {differing} differ, "
                       f"{theirs_only} members only mingw-w64 declares")

    for (tu, name) in sorted(set(known) - seen_known):
        failures.append(f"{tu} {name}: listed in known-differences.txt but the product does not use it, "
                        "or it no longer differs")
    for line in listed:
        print(f"header-check: listed difference: {line}")
    if failures:
        print("header-check: FAIL: the headers disagree (mend Platform/include, or list the name in "
              "windows/headercheck/known-differences.txt with the reason it does not matter):")
        for line in failures:
            print("  " + line.rstrip("\n"))
        print(f"header-check: descriptions in {out}/*-host.txt and *-mingw-w64.txt")
        return 1
    print("header-check: Platform/include agrees with mingw-w64's headers (" + "; ".join(summary)
          + f"; {len(listed)} listed differences)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
