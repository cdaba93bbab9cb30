"""Prints the showing windows and widgets of the applications on this
session's accessibility bus, one line each, in screen coordinates:

    window APP X Y W H TITLE
    widget ROLE X Y W H NAME

ending with "end". A widget without a name shows its description (GTK
gives a widget's tooltip there). Texts are on one line (newlines become spaces)."""

import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402


def one_line(text):
    return (text or '').replace('\n', ' ')


def extents(node):
    try:
        e = node.get_extents(Atspi.CoordType.SCREEN)
        return e.x, e.y, e.width, e.height
    except Exception:  # an object without a component
        return None


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def children(node):
    """The children of an object that answer; none when it does not."""
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            yield child


def walk(node, out, depth=0):
    if depth > 64:
        return
    for child in children(node):
        if not showing(child):
            continue
        box = extents(child)
        if box:
            out.append('widget %s %d %d %d %d %s' % (
                child.get_role_name().replace(' ', '-'), *box,
                one_line(child.get_name() or child.get_description())))
        walk(child, out, depth + 1)


def main():
    Atspi.init()
    desktop = Atspi.get_desktop(0)
    out = []
    for a in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(a)
        if app is None:
            continue
        for w in range(app.get_child_count()):
            window = app.get_child_at_index(w)
            if window is None or not showing(window):
                continue
            box = extents(window)
            if not box:
                continue
            out.append('window %s %d %d %d %d %s' % (
                one_line(app.get_name()).replace(' ', '-') or '-', *box, one_line(window.get_name())))
            walk(window, out)
    out.append('end')
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
