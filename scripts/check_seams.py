#!/usr/bin/env python3
"""Lists the setters and hook members under src/ that only tests set, and fails unless each says so.

A setter is a method named set<Upper>... that takes an argument; a hook member is a
std::function field of a services or hooks struct (named ...Services, ...Hooks, ...Inputs,
...Targets, ...Probe, ...Pickers, ...Host, ...Source(s), ...Vault), a field named ...Hook, or a
public std::function field of a class, declared in a header under src/. Either is set by the running application when code under
src/ calls the setter (or takes its address) or assigns the field (`x.hook = ...`,
`x->hook = ...`, `.hook = ...` in an initialiser, or a positional brace initialiser of its struct,
`Probe{a, b}`, which counts for every hook of the struct); clearing a field (`= {}`, `= nullptr`)
sets nothing. One that nothing under src/ sets (only tests/, bench/ or fuzz/, or nobody) is a
feature the window never runs unless its declaration carries, on its line or in the comment right
above it, the marker

    // Test seam: <what tests put there>; the application uses <what runs instead>.

("Test seams: ...; the application uses ..." above a run of one-line declarations covers them all.)

Setters are matched by name: one whose name another setter that src/ calls shares counts as set.

Usage: scripts/check_seams.py [project root] [--list]
  --list   also prints the marked test seams (for a review of what tests replace)
Exit status 1 when a test-only setter or hook member has no marker.
"""

import os
import re
import sys

TEST_DIRS = ("tests", "bench", "fuzz")
MARKER = re.compile(r"test seams?:.*the\s+application\s+uses", re.IGNORECASE | re.DOTALL)
KEYWORDS_BEFORE_CALL = {"return", "co_return", "co_await", "co_yield", "else", "case", "throw", "Q_EMIT",
                        "emit", "delete", "new", "not", "and", "or"}
STRIP = re.compile(r"//[^\n]*|/\*.*?\*/|R\"([^(\s]{0,16})\(.*?\)\1\"|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n]){1,4}'",
                   re.DOTALL)
SETTER = re.compile(r"\b(set[A-Z]\w*)\s*\(")
ASSIGN = re.compile(r"(?:\.|->)\s*([A-Za-z_]\w*)\s*=(?!=)\s*(\{\s*\}|nullptr\b)?")
# The structs whose std::function fields are hooks (a class's public ones always are); rows of
# data such as an action or a menu entry carry callbacks that are not collaborators.
HOOK_OWNER = re.compile(r"(Services|Hooks|Inputs|Targets|Probe|Pickers|Host|Sources?|Vault)$")
MEMBER_POINTER = re.compile(r"&\s*(?:\w+::)+([A-Za-z_]\w*)\b")


def strip(text):
    """Comments and literals blanked out, every offset and newline kept."""
    return STRIP.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def sources(root):
    for top in ("src",) + TEST_DIRS:
        base = os.path.join(root, top)
        for folder, _, files in os.walk(base):
            for name in files:
                if name.endswith((".h", ".cpp", ".hpp", ".cc")):
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        yield os.path.relpath(path, root), top, f.read()


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def is_declaration(code, start):
    """True when the name at `start` (after an optional Class:: qualifier) follows a type."""
    i = start
    while i >= 2 and code[i - 2:i] == "::":
        j = i - 2
        while j > 0 and (code[j - 1].isalnum() or code[j - 1] == "_"):
            j -= 1
        if j == i - 2:
            return False  # a bare ::name(
        i = j
    k = i
    while k > 0 and code[k - 1] in " \t\n":
        k -= 1
    if k == i:
        return False  # .name( ->name( (name( &name ...
    prev = code[k - 1] if k > 0 else ";"
    if prev in "*&>":
        return True
    if prev.isalnum() or prev == "_":
        j = k
        while j > 0 and (code[j - 1].isalnum() or code[j - 1] == "_"):
            j -= 1
        return code[j:k] not in KEYWORDS_BEFORE_CALL
    return False


def marked(lines, line):
    """The marker on the declaration's line or in the comment block right above it; one block
    serves a run of one-line declarations that follow it without a blank line."""
    text = lines[line - 1]
    block = [text[text.find("//"):]] if "//" in text else []
    i = line - 2
    for _ in range(4):
        above = lines[i].strip() if i >= 0 else ""
        if not above or above.startswith(("//", "/*", "*")) or not above.endswith((";", "}")):
            break
        i -= 1
    while i >= 0 and lines[i].strip().startswith(("//", "/*", "*")):
        block.insert(0, lines[i].strip())
        i -= 1
    return bool(MARKER.search(" ".join(re.sub(r"^\s*(//+|/\*+|\*+)", "", b) for b in block)))


def enclosing_types(code):
    """For each `{` the name of the struct or class it opens (None for other braces)."""
    opened = []
    names = {}
    head = re.compile(r"\b(struct|class)\s+(?:\w+\s+)*?([A-Za-z_]\w*)\s*(?:final\s*)?(?::[^;{}]*)?\{")
    for m in head.finditer(code):
        names[m.end() - 1] = (m.group(2), m.group(1))
    spans = []
    for i, c in enumerate(code):
        if c == "{":
            opened.append((i, names.get(i)))
        elif c == "}" and opened:
            start, name = opened.pop()
            if name:
                spans.append((start, i, name))
    return spans


def owner_of(spans, offset):
    best = None
    for start, end, name in spans:
        if start < offset < end and (best is None or start > best[0]):
            best = (start, name)
    return best[1] if best else None


def hook_fields(code):
    """(name, offset) of every std::function field: std::function<...> name followed by ; = or {."""
    out = []
    for m in re.finditer(r"\bstd::function\s*<", code):
        depth, i = 1, m.end()
        while i < len(code) and depth:
            depth += {"<": 1, ">": -1}.get(code[i], 0)
            i += 1
        name = re.match(r"\s*([A-Za-z_]\w*)\s*", code[i:])
        if not name:
            continue
        j = i + name.end()
        if j >= len(code) or code[j] not in ";={":
            continue
        depth, k = 0, j
        while k < len(code):
            c = code[k]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
                if depth < 0:
                    break
            elif c == ";" and depth == 0:
                break
            elif c == "," and depth == 0:
                break
            k += 1
        if k < len(code) and code[k] == ";":
            out.append((name.group(1), m.start()))
    return out


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    listing = "--list" in argv
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    files = list(sources(root))
    # Where each setter is called and each field is set, by the top folder of the caller.
    setter_calls = {}
    assigned = {}
    declared_setters = []
    declared_hooks = []
    for path, top, text in files:
        code = strip(text)
        for m in SETTER.finditer(code):
            if is_declaration(code, m.start(1)):
                # set...() without a parameter is a getter ("the set's folder"), not a setter.
                if top == "src" and path.endswith(".h") and not re.match(r"\s*\)", code[m.end():]):
                    declared_setters.append((path, line_of(code, m.start(1)), m.group(1)))
            else:
                setter_calls.setdefault(m.group(1), set()).add(top)
        for m in MEMBER_POINTER.finditer(code):
            setter_calls.setdefault(m.group(1), set()).add(top)
        for m in ASSIGN.finditer(code):
            if not m.group(2):
                assigned.setdefault(m.group(1), set()).add(top)
        if top == "src" and path.endswith(".h"):
            spans = None
            for name, offset in hook_fields(code):
                if name.startswith(("m_", "s_")):
                    continue
                if spans is None:
                    spans = enclosing_types(code)
                owner = owner_of(spans, offset)
                if owner and (owner[1] == "class" or HOOK_OWNER.search(owner[0]) or name.endswith("Hook")):
                    declared_hooks.append((path, line_of(code, offset), owner[0], name))

    texts = {path: text.split("\n") for path, _, text in files}
    unmarked, seams = [], []
    seen = set()
    for path, line, name in declared_setters:
        if (path, name) in seen:
            continue
        seen.add((path, name))
        callers = setter_calls.get(name, set())
        if "src" in callers:
            continue
        (seams if marked(texts[path], line) else unmarked).append((path, line, "setter", name))
    owners = {owner for _, _, owner, _ in declared_hooks}
    positional = set()
    brace = re.compile(r"\b(" + "|".join(sorted(owners)) + r")(?:\s+[A-Za-z_]\w*)?\s*=?\s*\{\s*(?!\.|\})") if owners else None
    for path, top, text in files:
        if top == "src" and brace:
            code = strip(text)
            for m in brace.finditer(code):
                if not re.search(r"\b(?:struct|class|enum)\s+(?:\w+\s+)*$", code[max(0, m.start() - 40):m.start()]):
                    positional.add(m.group(1))
    bodies = {path: strip(text) for path, top, text in files if top == "src" and path.endswith(".cpp")}
    for path, line, owner, name in declared_hooks:
        if "src" in assigned.get(name, set()) or owner in positional:
            continue
        # A class setting its own hook in its member functions (`hook = ...` in its .cpp).
        own = bodies.get(path[:-2] + ".cpp", "")
        if re.search(r"(?<![\w.>])" + name + r"\s*=(?!=)\s*(?!\{\s*\}|nullptr\b)", own):
            continue
        (seams if marked(texts[path], line) else unmarked).append((path, line, "hook", owner + "::" + name))

    if listing:
        for path, line, kind, name in sorted(seams):
            print(f"{path}:{line}: test seam ({kind}) {name}")
    for path, line, kind, name in sorted(unmarked):
        print(f"{path}:{line}: {kind} {name} is set only by tests; connect it in the composition root, "
              f"make it required, delete it, or mark it '// Test seam: ...; the application uses ...'")
    if unmarked:
        print(f"check_seams: {len(unmarked)} test-only setter(s) or hook(s) without a marker", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
