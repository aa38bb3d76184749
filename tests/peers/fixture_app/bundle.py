"""The fixture application's bundle: the catalogue's "chatgpt" row ("ChatGPT.app", identifier
com.openai.chat, team 2DC432GLL2) grown from the Electron stand-in of tests/peers/electron_standin.

make_bundle(applications, control_port, state_file) writes ApplicationFolder/ChatGPT.app:
Contents/Info.plist, the signature record our codesign stand-in checks, Contents/MacOS/ChatGPT (a
hard link of Node, so a running instance's executable lies inside the bundle), a hard link of
Chromium as its renderer under Contents/Frameworks/Chromium, the stand-in's
main script and `electron` module, and the launch files our `open` stand-in reads: the main script
before the bridge's arguments, then the fixture's pages, preload, window class (the bundle name:
Chromium's --class, so the window's WM_CLASS class names the application), control port and state
file. Run as a program: bundle.py APPLICATIONS CONTROL_PORT STATE_FILE.
"""
import hashlib
import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(os.path.dirname(HERE), "electron_standin")
NAME = "ChatGPT"
IDENTIFIER = "com.openai.chat"
TEAM = "2DC432GLL2"
CHROMIUM = "/usr/lib/chromium"


def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode("utf-8") if isinstance(data, str) else data)


def _link_or_copy(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


def _identity(contents, name, identifier, team):
    """Info.plist and the signature record our codesign stand-in checks."""
    info = ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
            f"<key>CFBundleIdentifier</key><string>{identifier}</string>"
            f"<key>CFBundleExecutable</key><string>{name}</string>"
            f"<key>CFBundleName</key><string>{name}</string>"
            "</dict></plist>\n")
    _write(os.path.join(contents, "Info.plist"), info)
    _write(os.path.join(contents, "_CodeSignature", "signature.json"), json.dumps({
        "team": team, "identifier": identifier,
        "infoPlistSha256": hashlib.sha256(info.encode("utf-8")).hexdigest()}))


def make_bundle(applications, control_port, state_file, node="/usr/bin/node"):
    bundle = os.path.join(applications, NAME + ".app")
    contents = os.path.join(bundle, "Contents")
    _identity(contents, NAME, IDENTIFIER, TEAM)
    _link_or_copy(os.path.realpath(node), os.path.join(contents, "MacOS", NAME))
    # Its renderer lives inside the bundle too, as an Electron application's helpers do: the
    # window's process then belongs to the application. Chromium finds its resources beside it.
    renderer = os.path.join(contents, "Frameworks", "Chromium")
    _link_or_copy(os.path.join(CHROMIUM, "chromium"), os.path.join(renderer, "chromium"))
    for entry in os.listdir(CHROMIUM):
        if entry != "chromium" and not os.path.lexists(os.path.join(renderer, entry)):
            os.symlink(os.path.join(CHROMIUM, entry), os.path.join(renderer, entry))
    app = os.path.join(contents, "Resources", "app")
    os.makedirs(os.path.join(app, "node_modules", "electron"), exist_ok=True)
    shutil.copy(os.path.join(STANDIN, "main.js"), os.path.join(app, "main.js"))
    shutil.copy(os.path.join(STANDIN, "own_windows.py"), os.path.join(app, "own_windows.py"))
    shutil.copy(os.path.join(STANDIN, "electron.js"), os.path.join(app, "node_modules", "electron", "index.js"))
    _write(os.path.join(contents, "Resources", "linux-launch-prefix"), os.path.join(app, "main.js") + "\n")
    _write(os.path.join(contents, "Resources", "linux-launch-arguments"), "\n".join([
        f"--control-port={control_port}",
        f"--pages={os.path.join(HERE, 'pages')}",
        f"--preload={os.path.join(HERE, 'preload.js')}",
        f"--window-class={NAME}",
        f"--chromium={os.path.join(renderer, 'chromium')}",
        f"--state={state_file}",
    ]) + "\n")
    return bundle


def make_browser_bundle(applications, headless=True):
    """"Google Chrome.app" as the controlled browser the bridge opens external links in: Debian's
    Chromium hard-linked as its executable (so its processes are known by the bundle's path),
    Chromium's resources linked beside it, and Google's identity in its signature record."""
    name, identifier = "Google Chrome", "com.google.Chrome"
    contents = os.path.join(applications, name + ".app", "Contents")
    _identity(contents, name, identifier, "EQHXZ8M8AV")
    macos = os.path.join(contents, "MacOS")
    _link_or_copy(os.path.join(CHROMIUM, "chromium"), os.path.join(macos, name))
    for entry in os.listdir(CHROMIUM):
        if entry != "chromium" and not os.path.lexists(os.path.join(macos, entry)):
            os.symlink(os.path.join(CHROMIUM, entry), os.path.join(macos, entry))
    arguments = ["--no-sandbox"] + (["--headless"] if headless else []) + ["about:blank"]
    _write(os.path.join(contents, "Resources", "linux-launch-arguments"), "".join(a + "\n" for a in arguments))
    return os.path.dirname(contents)


if __name__ == "__main__":
    print(make_bundle(sys.argv[1], int(sys.argv[2]), sys.argv[3]))
