"""Draws the panel's brand mark (ui/mark.png, 72 x 72), the tray image (icons/tray.png, 44 x 44
RGBA, a template: black on transparent) and the application icon from the same mark: the bundle's
icons/icon.png (256 x 256, also the default window icon), icons/icon.ico (16 to 256) and
icons/icon.icns (16 to 1024). Run with Debian's python3 (python3-pil) when the pictures change;
the files are committed."""
import os
from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))


def mark(size):
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    r = size * 0.22
    d.rounded_rectangle((0, 0, size - 1, size - 1), radius=r, fill=(39, 39, 39, 255))
    w = max(2, size // 9)
    pad = size * 0.24
    d.arc((pad, pad, size - pad, size - pad), start=40, end=320, fill=(255, 255, 255, 255), width=w)
    c = size / 2
    d.ellipse((c - w * 0.7, c - w * 0.7, c + w * 0.7, c + w * 0.7), fill=(34, 197, 94, 255))
    return img


def tray(size):
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    w = max(2, size // 8)
    pad = size * 0.16
    d.arc((pad, pad, size - pad, size - pad), start=40, end=320, fill=(0, 0, 0, 255), width=w)
    c = size / 2
    d.ellipse((c - w * 0.8, c - w * 0.8, c + w * 0.8, c + w * 0.8), fill=(0, 0, 0, 255))
    return img


ICONS = os.path.join(HERE, "..", "icons")
mark(72).save(os.path.join(HERE, "..", "ui", "mark.png"), optimize=True)
tray(44).save(os.path.join(ICONS, "tray.png"), optimize=True)
mark(256).save(os.path.join(ICONS, "icon.png"), optimize=True)
# Each size drawn, not scaled down: the strokes stay whole at 16 px.
ico_sizes = [16, 24, 32, 48, 64, 128, 256]
mark(256).save(os.path.join(ICONS, "icon.ico"), sizes=[(n, n) for n in ico_sizes],
               append_images=[mark(n) for n in ico_sizes[:-1]])
mark(1024).save(os.path.join(ICONS, "icon.icns"),
                append_images=[mark(n) for n in (16, 32, 64, 128, 256, 512)])
