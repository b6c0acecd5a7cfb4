#!/usr/bin/env python3
"""Lists the setters, installers and hook fields under src/ that only tests set, and fails unless each says so.

A hook field is a field holding a function (std::function, or an alias of one) of any struct or
class declared in a header under src/, but a class's own members (m_..., s_...). A setter is a
method named set<Upper>... that takes an argument; an installer is any other method that takes a
function. Each name is resolved to its class wherever the check can: `x.hook = ...` and
`x->setY(...)` count for the class x is declared as (a local, a parameter, a member of the file's
own class), a call without a receiver for the file's own class, `Class::name` for that class; a
name whose receiver cannot be resolved counts for every class that declares it. A struct is
filled by designated values (`.hook = ...`, which set the fields they name) and by positional
ones (`Probe{a, b}`, `Probe p{a, b}`, `f({a, b})` for `f(Probe)`), which set only as many fields,
in order, as they give values: a hook after the last value stays empty. Clearing a field
(`= {}`, `= nullptr`) sets nothing.

One that nothing under src/ sets or calls (only tests/, bench/ or fuzz/, or nobody) is a feature
the window never runs unless its declaration carries, on its line or in the comment right above
it, the marker

    // Test seam: <what tests put there>; the application uses <what runs instead>.

("Test seams: ...; the application uses ..." above a run of one-line declarations covers them all.)
A positional fill under src/ that leaves an unmarked hook of its struct out is reported too.

Usage: scripts/check_seams.py [project root] [--list]
  --list   also prints the marked test seams (for a review of what tests replace)
Exit status 1 when a test-only setter, installer or hook has no marker, or a fill leaves one out.
"""

import bisect
import os
import re
import sys

TEST_DIRS = ("tests", "bench", "fuzz")
MARKER = re.compile(r"test seams?:.*the\s+application\s+uses", re.IGNORECASE | re.DOTALL)
KEYWORDS = {"return", "co_return", "co_await", "co_yield", "else", "case", "throw", "Q_EMIT", "emit", "delete",
            "new", "not", "and", "or", "const", "auto", "static", "constexpr", "inline", "virtual", "explicit",
            "typename", "struct", "class", "if", "while", "for", "switch", "sizeof", "decltype", "using",
            "operator", "template", "mutable", "volatile", "unsigned", "signed", "public", "private",
            "protected", "friend", "override", "final", "noexcept", "goto", "do", "try", "catch"}
STRIP = re.compile(r"//[^\n]*|/\*.*?\*/|R\"([^(\s]{0,16})\(.*?\)\1\"|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n]){1,4}'",
                   re.DOTALL)
QT_MACRO = re.compile(r"\bQ_(?:OBJECT|GADGET|INTERFACES|DISABLE_COPY\w*|PROPERTY|ENUM|FLAG|DECLARE_\w+|INVOKABLE)\b"
                      r"(?:\s*\((?:[^()]|\([^()]*\))*\))?")
ACCESS = re.compile(r"\b(public|protected|private|Q_SIGNALS|signals|Q_SLOTS|slots)\b(?:\s+(?:Q_SLOTS|slots))?\s*:(?!:)")
HEAD = re.compile(r"\b(struct|class)\s+(?:\[\[[^\]]*\]\]\s*)?(?:[A-Z_]+_EXPORT\s+)?([A-Za-z_]\w*)\s*(?:final\s*)?"
                  r"(?::(?!:)[^;{}]*)?\{")
SETTER_NAME = re.compile(r"set[A-Z]\w*$")
WRAPPERS = ("unique_ptr", "shared_ptr", "weak_ptr", "QPointer", "optional", "reference_wrapper", "QSharedPointer",
            "QScopedPointer")


def strip(text):
    """Comments and literals blanked out, every offset and newline kept."""
    return STRIP.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def sources(root):
    for top in ("src",) + TEST_DIRS:
        base = os.path.join(root, top)
        for folder, _, files in os.walk(base):
            for name in sorted(files):
                if name.endswith((".h", ".cpp", ".hpp", ".cc")):
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        yield os.path.relpath(path, root), top, f.read()


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def matching(code, i, open_c="{", close_c="}"):
    """Offset of the bracket closing the one at i."""
    depth = 0
    for j in range(i, len(code)):
        c = code[j]
        if c == open_c:
            depth += 1
        elif c == close_c:
            depth -= 1
            if depth == 0:
                return j
    return len(code) - 1


def no_templates(text):
    """Template arguments taken out (`std::map<a, b>` -> `std::map<>`), a comparison kept."""
    prev = None
    while prev != text:
        prev = text
        text = re.sub(r"<[^<>;{}]*>", "<>", text)
    return text


def top_level_split(text, sep=","):
    """Parts of `text` split at `sep` outside brackets (angle brackets of templates included)."""
    parts, depth, angle, start = [], 0, 0, 0
    for i, c in enumerate(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "<" and depth == 0 and re.search(r"[\w:]\s*$", text[:i]) and not re.search(r"<\s*$", text[:i]):
            angle += 1
        elif c == ">" and depth == 0 and angle > 0 and text[i - 1] != "-":
            angle -= 1
        elif c == sep and depth == 0 and angle == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


def type_name(type_text):
    """The class a declared type names: the inner type of a smart pointer or optional, else the last
    name before the template arguments (`quorvan::Foo` -> Foo)."""
    t = re.sub(r"\b(const|volatile|struct|class|typename)\b", " ", type_text).strip()
    m = re.match(r"(?:[\w:]*::)?(\w+)\s*<(.*)>\s*[&*]*$", t, re.DOTALL)
    if m and m.group(1) in WRAPPERS:
        return type_name(top_level_split(m.group(2))[0])
    m = re.match(r"([\w:]+)", t)
    return m.group(1).split("::")[-1] if m else None


class Member:
    def __init__(self, kind, name, owner, path, offset, public, params="", hook=False):
        self.kind, self.name, self.owner, self.path, self.offset = kind, name, owner, path, offset
        self.public, self.params, self.hook = public, params, hook


class Klass:
    def __init__(self, name, kind, path, start, end):
        self.name, self.kind, self.path, self.start, self.end = name, kind, path, start, end
        self.qname = name
        self.fields = []  # every data member, in order
        self.methods = {}


def parse_classes(path, code, aliases):
    """Every struct and class defined in `code` with its data members and methods."""
    classes = []
    # An alias of the file's own that is no function hides one of that name elsewhere.
    aliases = aliases - {m.group(1) for m in re.finditer(r"\busing\s+(\w+)\s*=\s*(?!std::(?:move_only_)?function\b)", code)}
    for m in HEAD.finditer(code):
        start = m.end() - 1
        end = matching(code, start)
        k = Klass(m.group(2), m.group(1), path, start, end)
        classes.append(k)
        public = m.group(1) == "struct"
        body = code[start + 1:end]
        # Nested bodies are parsed as classes of their own; here they are blanked.
        i, stmt_start, depth = 0, 0, 0
        flat = []
        while i < len(body):
            c = body[i]
            if c == "{":
                close = matching(body, i)
                flat.append("{" + " " * (close - i - 1) + "}")
                i = close + 1
                continue
            flat.append(c)
            i += 1
        flat = "".join(flat)
        flat = QT_MACRO.sub(lambda x: " " * len(x.group(0)), flat)
        # Statements: split at ';' and at the '}' that ends a function body, and at access labels.
        stmts = []
        cur = 0
        j = 0
        while j < len(flat):
            a = ACCESS.match(flat, j)
            if a and (j == 0 or not (flat[j - 1].isalnum() or flat[j - 1] == "_")):
                stmts.append((cur, j, None))
                stmts.append((j, a.end(), a.group(1)))
                j = a.end()
                cur = j
                continue
            c = flat[j]
            if c == ";":
                stmts.append((cur, j, ";"))
                cur = j + 1
            elif c == "}":
                before = no_templates(flat[cur:j])
                head = before[:before.find("{")] if "{" in before else before
                if "(" in head and "=" not in head.split("(")[0]:
                    stmts.append((cur, j, "}"))
                    cur = j + 1
            j += 1
        for s, e, kind in stmts:
            if kind in ("public", "Q_SLOTS", "slots"):
                public = True
                continue
            if kind in ("protected", "private", "Q_SIGNALS", "signals"):
                public = kind in ("Q_SIGNALS", "signals")
                continue
            text = flat[s:e]
            stripped = text.strip()
            if not stripped:
                continue
            offset = start + 1 + s + (len(text) - len(text.lstrip()))
            first = stripped.split()[0]
            if first in ("using", "typedef", "friend", "enum", "template", "static_assert", "namespace") or \
                    re.match(r"(struct|class|union)\b[^({=]*(\{\s*\})?\s*$", stripped):
                continue
            is_static = re.match(r"(?:inline\s+|constexpr\s+)*static\b", stripped) is not None
            generic = no_templates(stripped)
            decl = generic
            eq = re.search(r"(?<![=!<>])=(?!=)", decl)
            brace = decl.find("{")
            cut = min([x for x in (eq.start() if eq else -1, brace) if x >= 0], default=len(decl))
            head = decl[:cut]
            if "(" in head:
                name = re.search(r"(~?\b[A-Za-z_]\w*|operator\W+)\s*\($", head[:head.find("(") + 1])
                if not name:
                    continue
                # Parameters from the original text (templates kept): the bracket after the name.
                m2 = re.search(r"\b" + re.escape(name.group(1)) + r"\s*\(", stripped)
                if not m2:
                    continue
                p0 = m2.end() - 1
                p1 = matching(stripped, p0, "(", ")")
                params = stripped[p0 + 1:p1]
                if re.match(r"\s*\*", stripped[p0 + 1:]):
                    continue  # a function pointer field
                method = Member("method", name.group(1), k.name, path, offset + m2.start(), public, params)
                # One that overrides is called through its base.
                method.override = re.search(r"\b(override|final)\b", stripped[p1:]) is not None
                k.methods.setdefault(name.group(1), []).append(method)
                continue
            names = re.findall(r"([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*$", head)
            if not names or names[0] in KEYWORDS or is_static:
                continue
            type_text = head[:head.rfind(names[0])]
            hook = bool(re.search(r"\bstd::(?:move_only_)?function\s*<", stripped[:stripped.find(names[0])]
                                  if names[0] in stripped else stripped)) or \
                (type_name(type_text) in aliases if type_text.strip() else False)
            name_at = offset + (stripped.find(names[0]) if names[0] in stripped else 0)
            field = Member("field", names[0], k.name, path, name_at, public, hook=hook)
            field.type = stripped[:stripped.find(names[0])] if names[0] in stripped else type_text
            k.fields.append(field)
    # Nested classes by their outer ones' names: `Panel::Actions`.
    for k in classes:
        outer = [o for o in classes if o.start < k.start and k.end < o.end]
        chain = sorted(outer, key=lambda o: o.start)
        k.qname = "::".join([o.name for o in chain] + [k.name])
    return classes


def marked(lines, line):
    """The marker on the declaration's line or in the comment block right above it; one block
    serves a run of one-line declarations that follow it without a blank line."""
    text = lines[line - 1]
    block = [text[text.find("//"):]] if "//" in text else []
    i = line - 2
    for _ in range(4):
        above = lines[i].strip() if i >= 0 else ""
        if not above or above.startswith(("//", "/*", "*")) or not above.endswith((";", "}", ",")):
            break
        i -= 1
    while i >= 0 and lines[i].strip().startswith(("//", "/*", "*")):
        block.insert(0, lines[i].strip())
        i -= 1
    return bool(MARKER.search(" ".join(re.sub(r"^\s*(//+|/\*+|\*+)", "", b) for b in block)))


CONTAINERS = ("QList", "QVector", "vector", "array", "initializer_list", "deque", "QVarLengthArray")
DECL = re.compile(r"([A-Za-z_][\w:]*(?:\s*<[^;{}()]*>)?)\s*(?:const\s*)?[&*]*\s*(?:const\s+)?\b([A-Za-z_]\w*)\s*(?=[;={(,)\[:])")
CALL_NAME = re.compile(r"([A-Za-z_]\w*)\s*\(")
CALL_KEYWORDS = ("return", "co_return", "co_await", "else", "throw", "Q_EMIT", "emit", "new", "not", "and", "or",
                 "case")


IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
NEXT_CHAR = re.compile(r"\s*([;={(,)\[:])")


def identifiers(code):
    """Where each name of a file stands: name -> [offset]."""
    out = {}
    for m in IDENTIFIER.finditer(code):
        out.setdefault(m.group(0), []).append(m.start())
    return out


def declarations_of(code, name, where):
    """Every `Type name` of a file: [(offset, type text)] in order."""
    out = []
    for start in where.get(name, []):
        if start and code[start - 1] in ".>:":
            continue
        if not NEXT_CHAR.match(code, start + len(name)):
            continue
        t = type_before(code, start)
        if not t:
            continue
        first = re.match(r"\w+", t).group(0)
        if first in KEYWORDS or name in KEYWORDS:
            continue
        out.append((start, t))
    return out


def type_before(code, i):
    """The type spelled right before offset `i` (`const Foo<T>& ` -> `Foo<T>`), or None."""
    def skip_space(j):
        while j > 0 and code[j - 1] in " \t\n":
            j -= 1
        return j
    j = skip_space(i)
    while True:
        if j > 0 and code[j - 1] in "&*":
            j = skip_space(j - 1)
        elif j >= 5 and code[j - 5:j] == "const" and (j == 5 or not (code[j - 6].isalnum() or code[j - 6] == "_")):
            j = skip_space(j - 5)
        else:
            break
    end = j
    if j > 0 and code[j - 1] == ">":
        depth = 0
        while j > 0:
            j -= 1
            if code[j] == ">":
                depth += 1
            elif code[j] == "<":
                depth -= 1
                if depth == 0:
                    break
            elif code[j] in ";{}()" or end - j > 200:
                return None
        j = skip_space(j)
    start = j
    while start > 0 and (code[start - 1].isalnum() or code[start - 1] in "_:"):
        start -= 1
    if start == j or not (code[start].isalpha() or code[start] == "_"):
        return None
    return code[start:end]


class Model:
    """The classes under src/ and what resolves a name to one of them."""

    def __init__(self, classes):
        self.by_simple = {}
        for k in classes:
            self.by_simple.setdefault(k.name, []).append(k)
        self.by_q = {k.qname: k for k in classes}

    def lookup(self, name, context=None):
        """The classes a type name means seen from inside `context` (a qualified class name)."""
        if not name:
            return []
        c = context
        while c:
            if c + "::" + name in self.by_q:
                return [self.by_q[c + "::" + name]]
            c = c.rpartition("::")[0]
        return self.by_simple.get(name, [])

    def field(self, k, name):
        for f in k.fields:
            if f.name == name:
                return f
        return None


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    listing = "--list" in argv
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    files = [(path, top, text, strip(text)) for path, top, text in sources(root)]
    src_files = [f for f in files if f[1] == "src"]
    aliases = set()
    for path, top, text, code in src_files:
        for m in re.finditer(r"\busing\s+(\w+)\s*=\s*std::(?:move_only_)?function\s*<", code):
            aliases.add(m.group(1))
    classes = []
    for path, top, text, code in src_files:
        if path.endswith(".h"):
            classes += parse_classes(path, code, aliases)
    model = Model(classes)
    field_owners, method_owners = {}, {}
    for k in classes:
        for f in k.fields:
            field_owners.setdefault(f.name, set()).add(k.qname)
        for name in k.methods:
            method_owners.setdefault(name, set()).add(k.qname)
    own_classes = {}
    for k in classes:
        own_classes.setdefault(k.path, []).append(k)
    decl_cache = {}

    names_in = {}

    def decls_of(path, name):
        if (path, name) not in decl_cache:
            if path not in names_in:
                names_in[path] = identifiers(code_of.get(path, ""))
            decl_cache[(path, name)] = declarations_of(code_of.get(path, ""), name, names_in[path])
        return decl_cache[(path, name)]

    # Callables by name with their parameters' types: class methods and constructors, free
    # functions and lambdas of src/.
    callables = {}
    for k in classes:
        for name, overloads in k.methods.items():
            for method in overloads:
                callables.setdefault(name, []).append((k.qname, [p for p in top_level_split(method.params)]))
    for path, top, text, code in src_files:
        for m in re.finditer(r"\b(\w+)\s*(?:=\s*\[[^\]]*\]\s*)?\(([^;{}()]*)\)\s*(?:const\s*)?(?:->[^{;]*)?\{", code):
            if m.group(1) not in KEYWORDS:
                callables.setdefault(m.group(1), []).append((None, top_level_split(m.group(2))))

    def param_type(param):
        p = re.sub(r"=.*$", "", param, flags=re.DOTALL).strip()
        p = re.sub(r"\s*[A-Za-z_]\w*\s*$", "", p) if re.search(r"[\w>&*]\s+[A-Za-z_]\w*\s*$", p) else p
        return p

    def class_of_type(type_text, context):
        """The struct a declared type is, or the element of a container of one (then True)."""
        t = re.sub(r"\b(const|volatile|typename)\b", " ", type_text).strip()
        m = re.match(r"(?:[\w:]*::)?(\w+)\s*<(.*)>\s*[&*]*$", t, re.DOTALL)
        if m and m.group(1) in CONTAINERS:
            inner = class_of_type(top_level_split(m.group(2))[0], context)
            return (inner[0], True) if inner[0] else (None, False)
        name = type_name(t)
        spelled = re.match(r"([\w:]+)", t)
        if spelled and "::" in spelled.group(1):
            # `Outer::Inner`: the class of that qualified name.
            parts = spelled.group(1).split("::")
            for n in range(len(parts) - 1):
                if "::".join(parts[n:]) in model.by_q:
                    return (model.by_q["::".join(parts[n:])], False)
        found = model.lookup(name, context)
        return (found[0] if len(found) == 1 else None, False)

    def context_of(path, offset):
        """The class whose body or member function holds `offset`."""
        best = None
        for k in own_classes.get(path, []):
            if k.start < offset < k.end and (best is None or k.start > best.start):
                best = k
        if best:
            return best.qname
        if path.endswith(".cpp"):
            mine = own_classes.get(path[:-4] + ".h", [])
            marks = definitions.get(path, ([], []))
            at = bisect.bisect_left(marks[0], offset) - 1
            if at >= 0:
                for k in mine:
                    if k.name == marks[1][at]:
                        return k.qname
            tops = [k for k in mine if "::" not in k.qname]
            if len(tops) == 1:
                return tops[0].qname
        return None

    code_of = {path: code for path, top, text, code in files}
    # Where each member function definition of a .cpp starts: `Class::f(`.
    definitions = {}
    for path, top, text, code in src_files:
        if path.endswith(".cpp"):
            found = [(m.start(), m.group(1)) for m in re.finditer(r"\b(\w+)::~?\w+\s*\(", code)]
            definitions[path] = ([o for o, _ in found], [n for _, n in found])

    def declared(path, name, offset):
        entries = [e for e in decls_of(path, name) if e[0] < offset]
        if entries:
            return entries[-1][1]
        if path.endswith(".cpp") and path[:-4] + ".h" in code_of:
            entries = decls_of(path[:-4] + ".h", name)
            if entries:
                return entries[-1][1]
        return None

    def receiver(path, code, end, context):
        """The class of the receiver chain ending at `end` (before `.f` or `->f`), or None."""
        chain = []
        i = end
        while True:
            m = re.search(r"([A-Za-z_]\w*)\s*$", code[max(0, i - 200):i])
            if not m:
                return None
            chain.insert(0, m.group(1))
            i = i - len(m.group(0))
            sep = re.search(r"(\.|->)\s*$", code[max(0, i - 5):i])
            if not sep:
                break
            i -= len(sep.group(0))
        if chain[0] == "this":
            k = model.by_q.get(context) if context else None
            chain = chain[1:]
            if not chain:
                return k
        else:
            t = declared(path, chain[0], end)
            if t is None and context:
                # A member of the context class (or its outer classes).
                c = model.by_q.get(context)
                f = model.field(c, chain[0]) if c else None
                t = f.type if f else None
            if t is None:
                return None
            k, _ = class_of_type(t, context)
            chain = chain[1:]
        for name in chain:
            if not k:
                return None
            f = model.field(k, name)
            if not f:
                return None
            k, _ = class_of_type(f.type, k.qname)
        return k

    def fill_owner(path, code, brace, context):
        """The struct the braced list at `brace` fills, when the code around it says which."""
        before = code[max(0, brace - 300):brace]
        m = re.search(r"([A-Za-z_][\w:]*(?:\s*<[^;{}()]*>)?)\s*(?:[&*]\s*)?(?:[A-Za-z_]\w*\s*)?(?:=\s*)?$", before)
        if m and not re.search(r"\)\s*(const\s*)?(override\s*)?$", before):
            word = re.match(r"[\w:]+", m.group(1)).group(0).split("::")[-1]
            if word not in KEYWORDS:
                k, many = class_of_type(m.group(1), context)
                if k:
                    return ("list" if many else "one", k)
        j = len(before.rstrip())
        prev = before.rstrip()[-1:] if j else ""
        if prev in "{,(":
            # An element of a list, or an argument of a call.
            depth, i = 0, brace
            index = 0
            while i > 0:
                i -= 1
                c = code[i]
                if c in ")]}":
                    depth += 1
                elif c in "([{":
                    if depth == 0:
                        break
                    depth -= 1
                elif c == "," and depth == 0:
                    index += 1
            if code[i] == "{":
                outer = fill_owner(path, code, i, context)
                if outer and outer[0] == "list":
                    return ("one", outer[1])
                if outer and outer[0] == "one":
                    f = [x for x in outer[1].fields][index:index + 1]
                    if f:
                        k, many = class_of_type(f[0].type, outer[1].qname)
                        if k:
                            return ("list" if many else "one", k)
                return None
            if code[i] == "(":
                callee = re.search(r"(?:(\w+)\s*::\s*|(\.|->)\s*)?([A-Za-z_]\w*)\s*(?:<[^;{}()]*>)?\s*$",
                                   code[max(0, i - 200):i])
                if not callee:
                    return None
                candidates = callables.get(callee.group(3), []) + \
                    [(k.qname, p) for k in model.lookup(callee.group(3), context)
                     for p in [top_level_split(m.params) for m in k.methods.get(k.name, [])]]
                if callee.group(1):
                    # `Class::f(`: that class's own.
                    scope = {k.qname for k in model.lookup(callee.group(1), context)}
                    candidates = [c for c in candidates if c[0] in scope or callee.group(1) == callee.group(3)]
                found = set()
                for owner, params in candidates:
                    if index < len(params) and params[index].strip():
                        k, many = class_of_type(param_type(params[index]), owner)
                        if k:
                            found.add((("list" if many else "one"), k.qname))
                if len(found) == 1:
                    kind, q = next(iter(found))
                    return (kind, model.by_q[q])
        return None

    set_fields = set()   # (class, field)
    called = set()       # (class, method)
    errors = []

    def owners_of_field(k, name):
        if k and name in field_owners and k.qname in field_owners[name]:
            return {k.qname}
        return field_owners.get(name, set())

    def owners_of_method(k, name):
        if k and name in method_owners and k.qname in method_owners[name]:
            return {k.qname}
        return method_owners.get(name, set())

    for path, top, text, code in files:
        if top != "src":
            continue
        # Assignments `x.f = ...`, `x->f = ...`, designated `.f = ...`; clearing sets nothing.
        for m in re.finditer(r"(\.|->)\s*([A-Za-z_]\w*)\s*=(?!=)\s*(\{\s*\}|nullptr\b)?", code):
            if m.group(3) or m.group(2) not in field_owners:
                continue
            context = context_of(path, m.start())
            k = None
            pre = code[max(0, m.start() - 40):m.start()]
            if m.group(1) == "." and re.search(r"[{,(]\s*$", pre):
                depth, i = 0, m.start()
                while i > 0:
                    i -= 1
                    if code[i] in ")]}":
                        depth += 1
                    elif code[i] in "([{":
                        if depth == 0:
                            break
                        depth -= 1
                if code[i] == "{":
                    owner = fill_owner(path, code, i, context)
                    k = owner[1] if owner and owner[0] == "one" else None
            else:
                k = receiver(path, code, m.start(), context)
            for owner in owners_of_field(k, m.group(2)):
                set_fields.add((owner, m.group(2)))
        # A class setting its own hook in its member functions, or in its constructor's list.
        for k in own_classes.get(path, []) + own_classes.get(path[:-4] + ".h", []) if path.endswith(".cpp") else own_classes.get(path, []):
            body = code if path.endswith(".cpp") else code[k.start:k.end]
            for f in k.fields:
                if f.hook and re.search(r"(?<![\w.>])" + f.name + r"\s*(?:=(?!=)\s*(?!\{\s*\}|nullptr\b)|[({])", body):
                    set_fields.add((k.qname, f.name))
        # Positional fills: as many fields as values, in order.
        for m in re.finditer(r"\{", code):
            pre = code[max(0, m.start() - 80):m.start()]
            if re.search(r"\b(?:struct|class|enum|union|namespace)\b[^;{}()]*$", pre) or re.search(r"[)\]]\s*(?:const\s*)?(?:override\s*)?(?:noexcept\s*)?(?:->[^{;]*)?$", pre) or re.search(r"\b(else|do|try)\s*$", pre):
                continue
            close = matching(code, m.start())
            inner = code[m.start() + 1:close]
            if not inner.strip() or re.match(r"\s*\.", inner):
                continue
            owner = fill_owner(path, code, m.start(), context_of(path, m.start()))
            if not owner or owner[0] != "one":
                continue
            k = owner[1]
            values = top_level_split(inner)
            if not values[-1].strip():
                values.pop()  # a trailing comma
            for f in k.fields[:len(values)]:
                set_fields.add((k.qname, f.name))
            left = [f for f in k.fields[len(values):] if f.hook]
            if left:
                errors.append((path, line_of(code, m.start()), k, len(values), left))
        # Calls: `x.f(`, `x->f(`, `Class::f(`, `&Class::f`, `f(` (the file's own class).
        for m in re.finditer(r"&\s*(?:\w+::)*(\w+)::(\w+)\b", code):
            for k in model.lookup(m.group(1)):
                called.add((k.qname, m.group(2)))
        for m in CALL_NAME.finditer(code):
            name = m.group(1)
            if name not in method_owners:
                continue
            pre = code[max(0, m.start() - 80):m.start()]
            context = context_of(path, m.start())
            if re.search(r"(\.|->)\s*$", pre):
                sep = re.search(r"(\.|->)\s*$", pre)
                end = m.start() - len(sep.group(0))
                k = receiver(path, code, end, context) if not re.search(r"\)\s*$", code[max(0, end - 3):end]) else None
            elif re.search(r"::\s*$", pre):
                q = re.search(r"(\w+)\s*::\s*$", pre)
                found = model.lookup(q.group(1), context) if q else []
                if found and re.search(r"[\w&*>]\s+(?:\w+::)*\w+\s*::\s*$", pre) and not re.search(
                        r"\b(" + "|".join(CALL_KEYWORDS) + r")\s+(?:\w+::)*\w+\s*::\s*$", pre):
                    continue  # `void Class::f(`: a definition
                k = found[0] if len(found) == 1 else None
            else:
                d = re.search(r"([\w>&*])\s*$", pre)
                if d and not re.search(r"\b(" + "|".join(CALL_KEYWORDS) + r")\s*$", pre):
                    continue  # `Type f(`: a declaration
                k = model.by_q.get(context) if context else None
                while k and name not in k.methods and "::" in k.qname:
                    k = model.by_q.get(k.qname.rpartition("::")[0])
            for owner in owners_of_method(k, name):
                called.add((owner, name))

    texts = {path: text.split("\n") for path, top, text, code in files}
    FUNCTION_PARAM = re.compile(r"\bstd::(?:move_only_)?function\s*<|\b(?:" + "|".join(sorted(aliases) or ["$^"]) + r")\b")
    unmarked, seams = [], []
    for k in classes:
        lines = texts[k.path]
        for name, overloads in k.methods.items():
            for method in overloads:
                takes_function = FUNCTION_PARAM.search(method.params)
                setter = SETTER_NAME.match(name) and method.params.strip() not in ("", "void")
                if not method.public or not (setter or takes_function) or name == k.name or method.override:
                    continue
                if (k.qname, name) in called:
                    continue
                kind = "setter" if setter else "installer"
                line = line_of(code_of[k.path], method.offset)
                (seams if marked(lines, line) else unmarked).append((k.path, line, kind, k.qname + "::" + name))
                break
        for f in k.fields:
            if not f.hook or f.name.startswith(("m_", "s_")) or (k.kind == "class" and not f.public):
                continue
            if (k.qname, f.name) in set_fields:
                continue
            line = line_of(code_of[k.path], f.offset)
            (seams if marked(lines, line) else unmarked).append((k.path, line, "hook", k.qname + "::" + f.name))

    fill_errors = []
    for path, line, k, count, left in errors:
        lines = texts[k.path]
        missing = [f for f in left if not marked(lines, line_of(code_of[k.path], f.offset))]
        if missing:
            fill_errors.append((path, line, k.qname, count, tuple(f.name for f in missing)))

    if listing:
        for path, line, kind, name in sorted(set(seams)):
            print(f"{path}:{line}: test seam ({kind}) {name}")
    for path, line, kind, name in sorted(set(unmarked)):
        print(f"{path}:{line}: {kind} {name} is set only by tests; connect it in the composition root, "
              f"make it required, delete it, or mark it '// Test seam: ...; the application uses ...'")
    for path, line, cls, count, names in sorted(set(fill_errors)):
        print(f"{path}:{line}: fills {cls} with {count} positional value(s) and leaves its hook(s) "
              f"{', '.join(names)} empty; name the fields (.{names[0]} = ...) or give them")
    if unmarked or fill_errors:
        print(f"check_seams: {len(set(unmarked))} test-only setter(s), installer(s) or hook(s) without a marker, "
              f"{len(set(fill_errors))} fill(s) leaving a hook empty", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
