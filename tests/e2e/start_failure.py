#!/usr/bin/python3
# Starts the program as a desktop start does (no option) and reads the dialog it shows as a
# person would see it, through the accessibility bus (AT-SPI): the texts of the dialog's labels.
# Then it presses the dialog's button, waits for the program to end and prints one JSON line:
# {"title": <the dialog's accessible name>, "texts": [...], "code": <exit code>, "err": <standard
# error>}; no dialog within 30 s gives "texts": null. Run inside a session bus of its own
# (dbus-run-session), on a display.
import json
import subprocess
import sys
import time

# The display may still name the accessibility bus of an earlier start (the root window's
# AT_SPI_BUS, removed only once that bus's launcher has ended) after its folder is gone; reading
# it, AT-SPI fails and ends the reader. This start asks its own session bus for a bus instead.
subprocess.run(["xprop", "-root", "-remove", "AT_SPI_BUS"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
               check=False)

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def descendants(node):
    try:
        count = node.get_child_count()
    except Exception:  # gone meanwhile
        return
    for i in range(count):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        yield child
        yield from descendants(child)


def dialog_of(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        for node in descendants(app):
            if node.get_role_name() in ("alert", "dialog"):
                return node
    return None


def main():
    program = subprocess.Popen([sys.argv[1]], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    dialog = None
    deadline = time.monotonic() + 30
    while dialog is None and program.poll() is None and time.monotonic() < deadline:
        dialog = dialog_of(program.pid)
        if dialog is None:
            time.sleep(0.1)
    title = None
    texts = None
    if dialog is not None:
        # The labels fill in as the dialog is mapped.
        while time.monotonic() < deadline:
            texts = [n.get_name() for n in descendants(dialog) if n.get_role_name() == "label" and n.get_name()]
            if texts:
                break
            time.sleep(0.1)
        title = dialog.get_name()
        for node in descendants(dialog):
            if node.get_role_name() == "push button":
                node.do_action(0)
                break
    try:
        code = program.wait(timeout=30)
    except subprocess.TimeoutExpired:
        program.kill()
        code = program.wait()
    err = program.stderr.read().decode("utf-8", "replace")
    print(json.dumps({"title": title, "texts": texts, "code": code, "err": err}))


main()
