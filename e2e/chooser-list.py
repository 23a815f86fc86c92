#!/usr/bin/python3
# Prints, as JSON, what the file list of the shown chooser window titled argv[1] holds, read through the
# accessibility tree: {"found": bool, "names": [...], "selected": [...]}. The application must run with
# its accessibility bridge (Driver.start({ accessibility: true })).
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def tables(node, depth=0):
    # The chooser's own widgets only; its list is a shown table (the places beside it are a list box).
    if node.get_role() == Atspi.Role.TABLE and showing(node):
        yield node
        return
    if depth > 24:
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from tables(child, depth + 1)


def row_name(table, row):
    # The name column's cell holds an icon cell and a text cell; the text one names the file.
    cell = table.get_accessible_at(row, 0)
    if cell is None:
        return ""
    texts = [cell.get_name() or ""]
    texts += [cell.get_child_at_index(k).get_name() or "" for k in range(cell.get_child_count())]
    return next((t for t in texts if t), "")


def main(title):
    desktop = Atspi.get_desktop(0)
    for a in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(a)
        if app is None:
            continue
        # Only top-level windows are looked at by name: the page's own tree is far larger.
        for w in range(app.get_child_count()):
            window = app.get_child_at_index(w)
            if window is None or window.get_name() != title or not showing(window):
                continue
            for table in tables(window):
                rows = table.get_n_rows()
                names = [row_name(table, r) for r in range(rows)]
                selected = [names[r] for r in range(rows) if table.is_row_selected(r)]
                return {"found": True, "names": names, "selected": selected}
    return {"found": False, "names": [], "selected": []}


if __name__ == "__main__":
    print(json.dumps(main(sys.argv[1]), ensure_ascii=False))
