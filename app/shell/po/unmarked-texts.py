#!/usr/bin/env python3
"""Lists the texts of the program's sources that reach the screen but are not
entries of the message template.

    unmarked-texts.py TEMPLATE [ROOT]

xgettext sees a text only where it is written inside one of the template's
keywords (translated("..."), _("..."), N_("...")...). A text that reaches
gettext any other way (through a helper's parameter, a named constant, a
table, a variable) or that goes to a widget without gettext at all is missed,
and stays English in every language. This walks the C++ sources under
ROOT/app (not their tests) the way such texts travel:

  - the translating calls: translated, tr, _, gettext, dgettext...;
  - the helpers: a function that hands one of its parameters on to a
    translating call (or to another helper) translates what its callers
    pass there, e.g. field_text("Bitrate", value);
  - what an argument names: a literal, a constant or variable of the same
    file (every literal it is set to), an element of a table of the same
    file, or a field of a table of the same file (the literal at the
    field's place in each of the table's rows);
  - the widgets: a literal of words that goes to a window's title, a
    label, a tooltip or a message box (or to a helper that hands it there)
    without a translating call is shown untranslated.

Prints one line per fault, "file:line: what: text", and ends with 1 when
there was one, 0 otherwise.
"""
import os
import re
import sys

# Translating calls and the argument that is the English text.
TRANSLATING = {"translated": 0, "tr": 0, "_": 0, "gettext": 0, "dgettext": 1, "g_dgettext": 1,
               "dcgettext": 1, "C_": 1, "NC_": 1, "ngettext": 0, "N_": 0}
# Calls that show their argument as it is.
SHOWING = {"set_title": [0], "set_text": [0], "set_label": [0], "set_markup": [0],
           "set_tooltip_text": [0], "set_tooltip_markup": [0], "set_placeholder_text": [0],
           "set_secondary_text": [0], "gtk_window_set_title": [1], "gtk_label_set_text": [1],
           "gtk_label_set_markup": [1], "gtk_widget_set_tooltip_text": [1],
           "gtk_button_set_label": [1], "gtk_message_dialog_new": [5, 6, 7, 8],
           "show_balloon": [0, 1]}
NOT_CALLS = {"if", "for", "while", "switch", "return", "catch", "sizeof", "decltype", "alignof",
             "static_assert", "static_cast", "reinterpret_cast", "const_cast", "dynamic_cast"}
# Words, not a number, a format or punctuation.
WORDS = re.compile(r"[A-Za-z]{2,}")

TOKEN = re.compile(r'''
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")
  | (?P<char>'(?:[^'\\\n]|\\.)+')
  | (?P<preproc>^[ \t]*\#(?:[^\n]|\\\n)*)
  | (?P<name>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<number>[0-9][0-9A-Za-z_.']*)
  | (?P<op>::|->|[{}()\[\];,.?:=<>!&|+\-*/%^~])
  | (?P<space>\s+)
''', re.S | re.X | re.M)


class Tok:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line


def unescape(literal):
    body = literal[literal.index('"') + 1:-1]
    return re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), body)


def tokens(text):
    out = []
    line = 1
    pos = 0
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            pos += 1
            continue
        kind = m.lastgroup if m.lastgroup != "delim" else "raw"
        if kind in ("string", "raw"):
            value = unescape(m.group()) if kind == "string" else m.group()[m.group().index("(") + 1:-2]
            # Adjacent literals are one text.
            if out and out[-1].kind == "string":
                out[-1].text += value
            else:
                out.append(Tok("string", value, line))
        elif kind in ("name", "number", "op", "char"):
            out.append(Tok(kind, m.group(), line))
        line += m.group().count("\n")
        pos = m.end()
    return out


def closing(toks, i):
    """The index of the bracket that closes toks[i]."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    want = [pairs[toks[i].text]]
    j = i + 1
    while j < len(toks) and want:
        t = toks[j].text if toks[j].kind == "op" else None
        if t in pairs:
            want.append(pairs[t])
        elif t is not None and t == want[-1]:
            want.pop()
        j += 1
    return j - 1


def split_arguments(toks, open_at):
    """The argument token ranges of the bracket group opened at open_at."""
    end = closing(toks, open_at)
    args, start, j = [], open_at + 1, open_at + 1
    depth = 0
    while j < end:
        t = toks[j]
        if t.kind == "op" and t.text in "([{":
            depth += 1
        elif t.kind == "op" and t.text in ")]}":
            depth -= 1
        elif t.kind == "op" and t.text == "," and depth == 0:
            args.append((start, j))
            start = j + 1
        j += 1
    if start < end or args:
        args.append((start, end))
    return args, end


class Source:
    def __init__(self, path, rel):
        self.rel = rel
        with open(path, encoding="utf-8", errors="replace") as f:
            self.toks = tokens(f.read())
        self.functions = []   # (name, [parameter names], body start, body end)
        self.find_functions()

    def find_functions(self):
        toks = self.toks
        for i, t in enumerate(toks):
            if t.kind != "name" or t.text in NOT_CALLS or i + 1 >= len(toks) or toks[i + 1].text != "(":
                continue
            # A definition's name follows its type or its class; a call in
            # a constructor's initializers follows ":" or ",".
            before = toks[i - 1] if i else None
            if before is None or not (before.kind == "name" and before.text not in (
                    "return", "else", "new", "delete", "case", "throw", "co_return", "co_yield")
                    or before.text in ("::", "*", "&", ">", "~")):
                continue
            args, end = split_arguments(toks, i + 1)
            j = end + 1
            # Qualifiers, a trailing return type or a constructor's
            # initializers, up to the body.
            while j < len(toks) and toks[j].text not in ("{", ";", "}", ")") and not (
                    toks[j].text == "=" and j + 1 < len(toks) and toks[j + 1].text != ">"):
                if toks[j].text in ("(", "["):
                    j = closing(toks, j)
                j += 1
            if j >= len(toks) or toks[j].text != "{":
                continue
            # A constructor's initializer "member{...}" is no body.
            if toks[j - 1].kind == "name" and toks[j - 1].text not in (
                    "const", "noexcept", "override", "final", "mutable") and j - 1 > end:
                continue
            params = []
            for a, b in args:
                names = [k for k in range(a, b) if toks[k].kind == "name"]
                eq = [k for k in range(a, b) if toks[k].text == "="]
                if eq:
                    names = [k for k in names if k < eq[0]]
                if len(names) >= 2:
                    params.append(toks[names[-1]].text)
                else:
                    params.append(None)
            self.functions.append((t.text, params, j, closing(toks, j)))

    def enclosing(self, i):
        best = None
        for f in self.functions:
            if f[2] < i < f[3] and (best is None or f[2] > best[2]):
                best = f
        return best

    def calls(self):
        """Every call: (name, token index of its "(")."""
        toks = self.toks
        for i, t in enumerate(toks):
            if t.kind == "name" and i + 1 < len(toks) and toks[i + 1].text == "(" and t.text not in NOT_CALLS:
                yield t.text, i + 1


def argument_core(toks, a, b):
    """The name an argument is, when it is one (x, x.c_str(), x.raw(),
    x.data(), Glib::ustring(x), std::string(x)), else None."""
    span = toks[a:b]
    texts = [t.text for t in span]
    if len(texts) >= 2 and texts[1] == "::":
        span, texts = span[2:], texts[2:]
    if len(texts) == 4 and texts[0] in ("ustring", "string") and texts[1] == "(" and texts[3] == ")":
        span, texts = span[2:3], texts[2:3]
    if len(texts) == 5 and texts[1] in (".", "->") and texts[2] in ("c_str", "raw", "data") and texts[3:] == ["(", ")"]:
        span, texts = span[:1], texts[:1]
    return texts[0] if len(span) == 1 and span[0].kind == "name" else None


class Walk:
    def __init__(self, root):
        self.root = root
        self.sources = []
        app = os.path.join(root, "app")
        for folder, dirs, files in os.walk(app):
            dirs[:] = sorted(d for d in dirs if d != "tests")
            for name in sorted(files):
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(folder, name)
                    self.sources.append(Source(path, os.path.relpath(path, root)))
        self.fields = self.struct_fields()
        # Helpers: name -> {argument index: "translates" | "shows"}.
        self.helpers = {}
        self.find_helpers()

    def struct_fields(self):
        """field name -> [(file, its place among the data members of a
        struct of that file that has it)]."""
        fields = {}
        not_fields = ("using", "typedef", "friend", "static", "enum", "struct", "class", "union", "template")
        for s in self.sources:
            toks = s.toks
            for i, t in enumerate(toks):
                if t.text not in ("struct", "class") or i + 2 >= len(toks) or toks[i + 1].kind != "name":
                    continue
                j = i + 2
                while j < len(toks) and toks[j].text not in ("{", ";", "(", ")"):
                    j += 1
                if j >= len(toks) or toks[j].text != "{":
                    continue
                end = closing(toks, j)
                place, start, k = 0, j + 1, j + 1
                function = False
                angles = 0
                while k < end:
                    x = toks[k].text
                    if x == "<":
                        angles += 1
                    elif x == ">" and angles:
                        angles -= 1
                    elif x == "(":
                        # A member function's parameters, not a function
                        # type among template arguments.
                        function = function or angles == 0
                        k = closing(toks, k) + 1
                        continue
                    elif x == "{" and function:
                        # A member function's body: the declaration ends
                        # with it.
                        k = closing(toks, k) + 1
                        start, function, angles = k, False, 0
                        continue
                    elif x in ("{", "["):
                        k = closing(toks, k) + 1
                        continue
                    elif x == ";":
                        decl = toks[start:k]
                        names = [n for n in decl if n.kind == "name"]
                        if not function and names and names[0].text not in not_fields:
                            eq = [n for n, d in enumerate(decl) if d.text in ("=", "{")]
                            named = [d for d in decl[:eq[0]] if d.kind == "name"] if eq else names
                            if named:
                                fields.setdefault(named[-1].text, []).append((s.rel, place))
                                place += 1
                        start, function, angles = k + 1, False, 0
                    elif x == ":" and k > 0 and toks[k - 1].text in ("public", "private", "protected"):
                        start = k + 1
                    k += 1
        return fields

    def places(self, name):
        """The arguments of a call to name that reach gettext or the screen:
        {parameter index: "translates" | "shows"}."""
        places = {}
        if name in TRANSLATING:
            places[TRANSLATING[name]] = "translates"
        for p in SHOWING.get(name, []):
            places.setdefault(p, "shows")
        for p, how in self.helpers.get(name, {}).items():
            places.setdefault(p, how)
        return places

    def handed_on(self, s, param_names, body):
        """What the body of a function does with its parameters: a set of
        (parameter index, "translates" | "shows")."""
        found = set()
        toks = s.toks
        for name, open_at in s.calls():
            if not (body[0] < open_at < body[1]):
                continue
            places = self.places(name)
            if not places:
                continue
            args, _ = split_arguments(toks, open_at)
            for p, how in places.items():
                if p >= len(args):
                    continue
                core = argument_core(toks, *args[p])
                if core in param_names:
                    found.add((param_names.index(core), how))
        return found

    def find_helpers(self):
        changed = True
        while changed:
            changed = False
            for s in self.sources:
                for name, params, start, end in s.functions:
                    if name in TRANSLATING or name in SHOWING:
                        continue
                    for index, how in self.handed_on(s, params, (start, end)):
                        places = self.helpers.setdefault(name, {})
                        # Translated anywhere wins over shown.
                        if places.get(index) != "translates" and places.get(index) != how:
                            places[index] = how
                            changed = True

    def named_texts(self, s, name, at, seen=()):
        """Every literal that name, used at token at, is set to in the same
        file (declaration, assignment, table, range of a for loop), with
        the line of each: within the function that uses it when the name is
        its own, else outside every function."""
        toks = s.toks
        f = s.enclosing(at)
        inside = []
        outside = []
        for i, t in enumerate(toks):
            if t.kind != "name" or t.text != name or i + 1 >= len(toks) or (
                    i > 0 and toks[i - 1].text in (".", "->", "::")):
                continue
            j = i + 1
            if toks[j].text == "[":
                j = closing(toks, j) + 1
            if j >= len(toks):
                continue
            if toks[j].text == "=" and not (j + 1 < len(toks) and toks[j + 1].text == "="):
                start = j + 1
            elif toks[j].text == "{" and toks[i - 1].kind in ("name", "op") and toks[i - 1].text not in (
                    ")", "return", "else", "do", "=", ","):
                start = j
            elif toks[j].text == ":" and toks[i - 1].kind in ("name", "op") and self.in_for_head(toks, i):
                start = j + 1
            else:
                continue
            end = self.expression_end(toks, start)
            where = s.enclosing(i)
            if f is not None and where is f:
                inside.append((start, end))
            elif where is None:
                outside.append((start, end))
        texts = []
        for start, end in (inside or outside):
            found, _ = self.argument_texts(s, start, end, None, seen + (name,))
            texts.extend(found)
        return texts

    @staticmethod
    def in_for_head(toks, i):
        depth = 0
        k = i - 1
        while k >= 0:
            if toks[k].text == ")":
                depth += 1
            elif toks[k].text == "(":
                if depth == 0:
                    return k > 0 and toks[k - 1].text == "for"
                depth -= 1
            elif toks[k].text in (";", "{", "}"):
                return False
            k -= 1
        return False

    @staticmethod
    def expression_end(toks, start):
        """The end of the expression that starts at start: the first ";" or
        "," or closing bracket outside its own brackets (a braced
        initializer ends with its brace)."""
        k = start
        depth = 0
        while k < len(toks):
            t = toks[k].text if toks[k].kind == "op" else None
            if t in ("(", "[", "{"):
                depth += 1
            elif t in (")", "]", "}"):
                depth -= 1
                if depth < 0:
                    return k
                if depth == 0 and toks[start].text == "{":
                    return k + 1
            elif t in (";", ",") and depth == 0:
                return k
            k += 1
        return k

    def field_texts(self, s, field):
        """The literals at the place of field in the rows of the same
        file's brace tables."""
        known = self.fields.get(field, [])
        own = {place for rel, place in known if rel == s.rel}
        places = own or {place for rel, place in known}
        toks = s.toks
        texts = []
        for i, t in enumerate(toks):
            if t.text != "{" or t.kind != "op":
                continue
            args, _ = split_arguments(toks, i)
            if len(args) < 2:
                continue
            for p in places:
                if p < len(args):
                    a, b = args[p]
                    if b - a == 1 and toks[a].kind == "string":
                        texts.append((toks[a].text, toks[a].line))
        return texts

    def argument_texts(self, s, a, b, params, seen=()):
        """The texts an argument (tokens a to b) may be: (text, line)
        pairs, and whether it is nothing but one text (a literal, or a
        name set to one literal)."""
        toks = s.toks
        texts = []
        k = a
        while k < b:
            t = toks[k]
            if t.kind == "string":
                texts.append((t.text, t.line))
            elif t.kind == "name" and k + 1 < b and toks[k + 1].text == "(":
                # A call: the translating ones and the helpers are walked as
                # calls of their own, N_ marks its text, and what another
                # call returns is no literal of this argument.
                name = t.text
                if name == "N_":
                    k += 1
                    continue
                if name not in ("ustring", "string", "string_view"):
                    k = closing(toks, k + 1) + 1
                    continue
            elif t.kind == "name" and k > a and toks[k - 1].text in (".", "->"):
                texts.extend(self.field_texts(s, t.text))
            elif t.kind == "name" and not (k > a and toks[k - 1].text == "::") and t.text not in seen and not (
                    params and t.text in params) and not (k + 1 < b and toks[k + 1].text in (".", "->")):
                texts.extend(self.named_texts(s, t.text, k, seen))
            k += 1
        whole = b - a == 1 and (toks[a].kind == "string" or (toks[a].kind == "name" and len(texts) == 1))
        return texts, whole

    def faults(self, template):
        faults = set()
        for s in self.sources:
            toks = s.toks
            for name, open_at in s.calls():
                places = self.places(name)
                if not places or name == "N_":
                    continue
                f = s.enclosing(open_at)
                params = f[1] if f else []
                args, _ = split_arguments(toks, open_at)
                for p, how in places.items():
                    if p >= len(args):
                        continue
                    texts, whole = self.argument_texts(s, *args[p], params)
                    for text, line in texts:
                        if how == "translates" and text and text not in template:
                            faults.add((s.rel, line, "not in the template", text))
                        elif how == "shows" and whole and WORDS.search(text):
                            faults.add((s.rel, line, "shown untranslated", text))
        return sorted(faults)


def template_texts(path):
    texts = set()
    with open(path, encoding="utf-8") as f:
        current = None
        obsolete = False
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("msgid "):
                current = unescape(line[6:])
            elif line.startswith('"') and current is not None:
                current += unescape(line)
            else:
                if current:
                    texts.add(current)
                current = None
        if current:
            texts.add(current)
    return texts


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    root = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
    walk = Walk(os.path.abspath(root))
    faults = walk.faults(template_texts(sys.argv[1]))
    for rel, line, what, text in faults:
        print("%s:%d: %s: %s" % (rel, line, what, text.replace("\n", "\\n")))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
