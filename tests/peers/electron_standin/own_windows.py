#!/usr/bin/python3
"""Gives the stand-in's windows to its main process, as an application's windows belong to it on
macOS from the moment they exist.

    own_windows.py PID FROM_CLASS TO_CLASS

Chromium marks its X windows with its own pid (_NET_WM_PID). It is started with the WM_CLASS class
FROM_CLASS, which names no application; each window of that class gets _NET_WM_PID = PID and the
class TO_CLASS in one step under a server grab, so a window list never sees the application's class
on a window that still carries Chromium's pid. Runs on the display in DISPLAY while PID, its parent,
runs. An application killed before this script got going (a quit for another mode right after a
launch) ends it at once: watching whoever adopted it instead, it would give the windows of the
application's next instances the dead pid.
"""
import ctypes
import ctypes.util
import os
import sys
import time

PROP_MODE_REPLACE = 0
XA_CARDINAL = 6


class ClassHint(ctypes.Structure):
    _fields_ = [("res_name", ctypes.c_char_p), ("res_class", ctypes.c_char_p)]


x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                         ctypes.POINTER(ctypes.c_uint)]
# Allocated by Xlib, so read as raw pointers and given back with XFree.
x.XGetClassHint.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
x.XSetClassHint.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ClassHint)]
x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                              ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
x.XFree.argtypes = [ctypes.c_void_p]
x.XGrabServer.argtypes = [ctypes.c_void_p]
x.XUngrabServer.argtypes = [ctypes.c_void_p]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

# A window may go away between the walk and the change: its errors are ignored, not fatal.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
x.XSetErrorHandler(ERROR_HANDLER)


class RawHint(ctypes.Structure):
    _fields_ = [("res_name", ctypes.c_void_p), ("res_class", ctypes.c_void_p)]


def class_of(display, window):
    """(instance, class) of a window, or None."""
    hint = RawHint()
    if not x.XGetClassHint(display, window, ctypes.byref(hint)):
        return None
    names = []
    for p in (hint.res_name, hint.res_class):
        names.append(ctypes.string_at(p) if p else b"")
        if p:
            x.XFree(p)
    return tuple(names)


def windows(display, root):
    found, stack = [], [root]
    while stack:
        w = stack.pop()
        parent, top = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not x.XQueryTree(display, w, ctypes.byref(top), ctypes.byref(parent), ctypes.byref(children),
                            ctypes.byref(count)):
            continue
        kids = [children[i] for i in range(count.value)]
        if children:
            x.XFree(children)
        found.extend(kids)
        stack.extend(kids)
    return found


def own(display, window, pid_atom, pid, source, target):
    x.XGrabServer(display)
    try:
        names = class_of(display, window)
        if names is None or names[1] != source:
            return False
        value = (ctypes.c_long * 1)(pid)
        x.XChangeProperty(display, window, pid_atom, XA_CARDINAL, 32, PROP_MODE_REPLACE, value, 1)
        hint = ClassHint(names[0], target)
        x.XSetClassHint(display, window, ctypes.byref(hint))
        x.XSync(display, 0)
        return True
    finally:
        x.XUngrabServer(display)
        x.XSync(display, 0)


def main():
    pid, source, target = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3].encode()
    if os.getppid() != pid:
        return 0
    display = x.XOpenDisplay(None)
    if not display:
        print("own_windows: cannot open the display", file=sys.stderr)
        return 1
    root = x.XDefaultRootWindow(display)
    pid_atom = x.XInternAtom(display, b"_NET_WM_PID", 0)
    started = time.monotonic()
    while os.getppid() == pid:
        for w in windows(display, root):
            if (class_of(display, w) or (b"", b""))[1] == source:
                own(display, w, pid_atom, pid, source, target)
        # Often while the first windows appear, then now and then for later ones.
        time.sleep(0.05 if time.monotonic() - started < 20 else 0.25)
    return 0


if __name__ == "__main__":
    sys.exit(main())
