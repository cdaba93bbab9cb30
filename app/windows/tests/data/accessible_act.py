"""Acts on one widget of an application on this session's accessibility
bus, as assistive software does:

    accessible_act.py WINDOW ROLE NAME press       the widget's first action
                                                   (a button's click)
    accessible_act.py WINDOW ROLE NAME select ROW  makes ROW (from 0) the
                                                   active row of a combo box
    accessible_act.py WINDOW ROLE NAME items       prints the texts of a
                                                   combo box's rows, one a line
    accessible_act.py WINDOW ROLE NAME cells       prints the texts of a
                                                   tree view's cells, one a line
    accessible_act.py WINDOW ROLE NAME value       prints the current value
                                                   (a progress bar's fraction)

WINDOW is the title of a showing window, ROLE and NAME as accessible_tree.py
prints them (roles with "-" for spaces; NAME "*" takes any name). The first showing widget that
matches is taken. Exits with 0 when done, 1 when no such widget showed, 2
when it would not act."""

import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

from accessible_tree import children, one_line, showing  # noqa: E402


def find(node, role, name, depth=0):
    if depth > 64:
        return None
    for child in children(node):
        if not showing(child):
            continue
        if (child.get_role_name().replace(' ', '-') == role
                and (name == '*' or one_line(child.get_name() or child.get_description()) == name)):
            return child
        found = find(child, role, name, depth + 1)
        if found is not None:
            return found
    return None


def items(node, out, depth=0):
    """The menu items under a combo box, showing or not (its list is a
    menu that shows only while it is open)."""
    if depth > 8:
        return
    for child in children(node):
        if child.get_role_name() == 'menu item':
            out.append(one_line(child.get_name()))
        else:
            items(child, out, depth + 1)


def cells(node, out, depth=0):
    """The cells of a tree view in its order, scrolled into view or not; a
    cell of several parts gives each part."""
    if depth > 8:
        return
    for child in children(node):
        if child.get_role_name() == 'table cell':
            if child.get_child_count() > 0:
                cells(child, out, depth + 1)
            else:
                out.append(one_line(child.get_name()))


def main():
    if len(sys.argv) < 5:
        sys.stderr.write(__doc__)
        return 2
    title, role, name, action = sys.argv[1:5]
    Atspi.init()
    desktop = Atspi.get_desktop(0)
    widget = None
    for app in children(desktop):
        for window in children(app):
            if showing(window) and one_line(window.get_name()) == title:
                widget = find(window, role, name)
                if widget is not None:
                    break
        if widget is not None:
            break
    if widget is None:
        return 1
    if action == 'press':
        return 0 if widget.do_action(0) else 2
    if action == 'select' and len(sys.argv) == 6:
        return 0 if widget.select_child(int(sys.argv[5])) else 2
    if action in ('items', 'cells'):
        out = []
        (items if action == 'items' else cells)(widget, out)
        sys.stdout.write(''.join(line + '\n' for line in out))
        return 0
    if action == 'value':
        sys.stdout.write('%g\n' % widget.get_current_value())
        return 0
    return 2


if __name__ == '__main__':
    sys.exit(main())
