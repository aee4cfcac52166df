#!/usr/bin/env python3
"""Runs a broad, fixed set of requests through one `tessaline-dispatch --serve`
process and stores everything it produces: every reply line, the clustering log
after each conversion, every file the exports write, and standard error.

    bench/reply_corpus.py BUILD_DIR OUT_DIR

Two builds are byte-identical on these requests when `diff -r` of their OUT_DIRs
is empty. The pictures are made once with ImageMagick into a cache folder
(TESSALINE_CORPUS_PICTURES, default /tmp/tessaline-corpus-pictures) so that both
runs read the same bytes; paths are relative so that no output names its folder.
"""
import base64
import json
import os
import random
import re
import shutil
import subprocess
import sys

CONVERT = "/usr/bin/convert"

# name -> ImageMagick arguments that make it (deterministic with -seed).
PICTURES = {
    "photo.jpg": ["-seed", "7", "-size", "640x480", "plasma:", "-quality", "90"],
    "photo-progressive.jpg": ["-seed", "8", "-size", "320x200", "plasma:", "-interlace", "Plane"],
    "grey.jpg": ["-seed", "9", "-size", "300x200", "plasma:", "-colorspace", "Gray"],
    "alpha.png": ["-size", "200x150", "gradient:red-blue", "(", "-size", "200x150",
                  "gradient:white-none", ")", "-compose", "over", "-composite"],
    "deep.png": ["-seed", "10", "-size", "160x120", "plasma:", "-depth", "16"],
    "grey.png": ["-size", "96x64", "gradient:black-white", "-colorspace", "Gray"],
    "indexed.png": ["-seed", "11", "-size", "128x96", "plasma:", "-colors", "20", "PNG8:"],
    "interlaced.png": ["-seed", "12", "-size", "120x90", "plasma:", "-interlace", "PNG"],
    "lossy.webp": ["-seed", "13", "-size", "256x160", "plasma:", "-quality", "80"],
    "lossless.webp": ["-size", "100x100", "gradient:yellow-none", "-define",
                      "webp:lossless=true"],
    "picture.gif": ["-seed", "14", "-size", "160x120", "plasma:", "-colors", "64"],
    "rgb24.bmp": ["-seed", "15", "-size", "90x70", "plasma:", "-type", "TrueColor"],
    "rgba32.bmp": ["-size", "64x48", "gradient:green-none", "-define", "bmp:format=bmp4"],
    "palette8.bmp": ["-seed", "16", "-size", "80x60", "plasma:", "-colors", "30", "-type",
                     "Palette"],
    "tiny.png": ["-seed", "17", "-size", "12x9", "plasma:"],
    "odd.png": ["-seed", "18", "-size", "333x77", "plasma:"],
    "tall.jpg": ["-seed", "19", "-size", "60x900", "plasma:"],
}

# Pictures that carry an ICC profile (Debian's colord-data): the same four
# colours moved into wider spaces, and a photo tagged sRGB. Their cases run last
# so that the others keep their numbers.
PROFILES = "/usr/share/color/icc/colord/"
FOUR_COLORS = ["-size", "32x32", "xc:rgb(200,40,40)", "xc:rgb(40,180,80)", "+append", "(",
                "-size", "32x32", "xc:rgb(40,60,200)", "xc:rgb(230,210,60)", "+append", ")",
                "-append", "-profile", PROFILES + "sRGB.icc"]
PROFILED = {
    "four-adobe.jpg": [*FOUR_COLORS, "-profile", PROFILES + "AdobeRGB1998.icc", "-quality", "95"],
    "four-adobe.png": [*FOUR_COLORS, "-profile", PROFILES + "AdobeRGB1998.icc", "-depth", "8"],
    "four-adobe-deep.png": [*FOUR_COLORS, "-profile", PROFILES + "AdobeRGB1998.icc"],
    "four-prophoto.jpg": [*FOUR_COLORS, "-profile", PROFILES + "ProPhotoRGB.icc", "-quality",
                          "95"],
    "four-prophoto.png": [*FOUR_COLORS, "-profile", PROFILES + "ProPhotoRGB.icc", "-depth", "8"],
    "four-adobe.webp": [*FOUR_COLORS, "-profile", PROFILES + "AdobeRGB1998.icc", "-define",
                        "webp:lossless=true"],
    "photo-adobe.jpg": ["-seed", "7", "-size", "640x480", "plasma:", "-profile",
                        PROFILES + "sRGB.icc", "-profile", PROFILES + "AdobeRGB1998.icc",
                        "-quality", "90"],
    "photo-srgb.jpg": ["-seed", "7", "-size", "640x480", "plasma:", "-profile",
                       PROFILES + "sRGB.icc", "-quality", "90"],
}


def make_pictures(folder):
    os.makedirs(folder, exist_ok=True)
    for name, args in {**PICTURES, **PROFILED}.items():
        target = os.path.join(folder, name)
        if os.path.exists(target):
            continue
        out = target
        if args[-1].endswith(":") and args[-1].isupper():  # a format prefix such as PNG8:
            args, out = args[:-1], args[-1] + target
        subprocess.run([CONVERT, *args, out], check=True)
    with open(os.path.join(folder, "empty.png"), "wb"):
        pass
    with open(os.path.join(folder, "text.jpg"), "w") as f:
        f.write("not a picture\n")
    with open(os.path.join(folder, "photo.jpg"), "rb") as f:
        head = f.read(5000)
    with open(os.path.join(folder, "truncated.jpg"), "wb") as f:
        f.write(head)


def conversion(path, w=256, h=192, **changes):
    args = {"inputPath": path, "resizeMethod": "lanczos", "paletteCount": 16,
            "ditherMode": "none", "backgroundColor": "#000000", "keepRatio": False,
            "curveLut": [], "targetWidth": w, "targetHeight": h, "useDitherMask": False,
            "ditherMask": [], "maskWidth": 0, "maskHeight": 0,
            "paletteGroupConstraints": [], "seed": 1}
    args.update(changes)
    return args


def conversions():
    rnd = random.Random(20261216)
    out = []
    for name in PICTURES:
        out.append(conversion("pictures/" + name, keepRatio=True, ditherMode="floyd"))
    for method in ("lanczos", "nearest", "catmullrom"):
        for dither in ("none", "floyd", "ordered"):
            for count in (1, 5, 16):
                out.append(conversion("pictures/photo.jpg", 128, 96, resizeMethod=method,
                                      ditherMode=dither, paletteCount=count))
    inverted = [255 - i for i in range(256)]
    steep = [min(255, i * 2) for i in range(256)]
    for keep in (False, True):
        for lut in ([], inverted, steep, [0] * 255):
            out.append(conversion("pictures/alpha.png", 240, 120, keepRatio=keep, curveLut=lut,
                                  backgroundColor="#3a5FcD", ditherMode="ordered"))
    mask = [rnd.choice((0, 255)) for _ in range(640 * 480)]
    for use in (False, True):
        for dither in ("floyd", "ordered", "none"):
            out.append(conversion("pictures/photo.jpg", 160, 160, keepRatio=True,
                                  useDitherMask=use, ditherMask=mask, maskWidth=640,
                                  maskHeight=480, ditherMode=dither))
    tiles = (256 // 8) * (192 // 8)
    groups = [rnd.choice((-1, 0, 1, 2, 15, 16)) for _ in range(tiles)]
    for count in (2, 8, 16):
        out.append(conversion("pictures/photo.jpg", paletteCount=count,
                              paletteGroupConstraints=groups, seed=count * 1000003))
    for seed in (0, 2, 18446744073709551615):
        out.append(conversion("pictures/odd.png", 1024, 512, keepRatio=True, seed=seed,
                              ditherMode="floyd"))
    for color in ("#FFFFFF", "##00ff00", "nonsense", "#12345"):
        out.append(conversion("pictures/tiny.png", 64, 64, keepRatio=True,
                              backgroundColor=color))
    out.append(conversion("pictures/tall.jpg", 1024, 512, keepRatio=True, ditherMode="floyd"))
    return out


def profiled_conversions():
    out = [conversion("pictures/" + name, 64, 64) for name in PROFILED if name.startswith("four")]
    out += [conversion("pictures/" + name, keepRatio=True, ditherMode="floyd")
            for name in PROFILED if name.startswith("photo")]
    return out


def requests_that_fail():
    return [
        ("run_conversion", conversion("pictures/missing.png")),
        ("run_conversion", conversion("pictures/empty.png")),
        ("run_conversion", conversion("pictures/text.jpg")),
        ("run_conversion", conversion("pictures/truncated.jpg")),
        ("run_conversion", conversion("pictures/photo.txt")),
        ("run_conversion", conversion("pictures")),
        ("run_conversion", conversion("pictures/photo.jpg", 0, 0)),
        ("run_conversion", conversion("pictures/photo.jpg", 70000, 8)),
        ("run_conversion", conversion("pictures/photo.jpg", paletteCount=3.0)),
        ("run_conversion", {"inputPath": "pictures/photo.jpg"}),
        ("export_binaries", {"imageData": [1, 2, 3]}),
        ("export_plain_text", {}),
        ("save_binaries_to_disk", {"basePath": "out/x", "batData": [256], "tilesData": [],
                                   "palData": []}),
        ("no_such_command", {}),
    ]


def export_requests(reply, index):
    png = list(base64.b64decode(reply["preview_base64"]))
    common = {"imageData": png, "palettes": reply["palettes"],
              "tilePaletteMap": reply["tile_palette_map"], "emptyTiles": reply["empty_tiles"]}
    out = []
    for n, (vram, bw, bh, ox, oy) in enumerate(
            [(0, 32, 32, 0, 0), (0x4000, 64, 32, 2, 3), (0xFFF0, 32, 64, 0, 40), (16, 0, 0, 0, 0)]):
        place = {"vramBaseAddress": vram, "batWidth": bw, "batHeight": bh, "offsetX": ox,
                 "offsetY": oy}
        orders = [(n & 1 == 1, n & 2 == 2, n == 3)]
        for bat_be, pal_be, tiles_be in orders:
            out.append(("export_binaries", {**common, "vramBaseAddress": vram,
                                            "batBigEndian": bat_be, "palBigEndian": pal_be,
                                            "tilesBigEndian": tiles_be, "batWidth": bw,
                                            "batHeight": bh, "offsetX": ox, "offsetY": oy}))
        out.append(("export_plain_text", {**common, **place}))
    out.append(("save_html_report", {"basePath": f"out/rapport{index}/rapport{index}.html",
                                     "imageData": png, "palettes": reply["palettes"],
                                     "tilePaletteMap": reply["tile_palette_map"],
                                     "tileCount": reply["tile_count"],
                                     "uniqueTileCount": reply["unique_tile_count"],
                                     "vramBaseAddress": 0x2000,
                                     "settings": {"Redimensionnement": "lanczos",
                                                  "Palettes": "16", "Tramage": "floyd",
                                                  "Texte <&>": "é \"q\""}}))
    return out


class Session:
    def __init__(self, harness, work, stderr):
        env = dict(os.environ, TMPDIR="tmp", LC_ALL="C")
        self.proc = subprocess.Popen([harness, "--serve"], cwd=work, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=stderr, env=env)

    def ask(self, command, args):
        self.proc.stdin.write(f"{command} {json.dumps(args, separators=(',', ':'))}\n".encode())
        self.proc.stdin.flush()
        lines = []
        while True:
            line = self.proc.stdout.readline().decode()
            if not line:
                raise SystemExit(f"the harness ended during {command}")
            lines.append(line)
            if line.startswith(("ok ", "err ")):
                return lines

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait()


def normalise_stderr(path, out):
    """The run's folder, GLib's process id and clock are not the build's doing."""
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "surrogateescape")
    text = text.replace(out, "OUT")
    text = re.sub(r"\(process:\d+\): (\S+) \*\*: [0-9:.]+: ", r"(process): \1 **: ", text)
    # How many strips a damaged JPEG warns about depends on which worker meets it first.
    text = re.sub(r"(?m)^\n?\(process\): VIPS-WARNING \*\*: error in tile 0 x \d+\n", "", text)
    with open(path, "wb") as f:
        f.write(text.encode("utf-8", "surrogateescape"))


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    build, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    pictures = os.environ.get("TESSALINE_CORPUS_PICTURES", "/tmp/tessaline-corpus-pictures")
    make_pictures(pictures)
    shutil.rmtree(out, ignore_errors=True)
    work = os.path.join(out, "work")
    os.makedirs(os.path.join(work, "tmp"))
    os.makedirs(os.path.join(work, "out"))
    os.symlink(pictures, os.path.join(work, "pictures"))
    replies = open(os.path.join(out, "replies.txt"), "w")
    logs = os.path.join(out, "logs")
    os.makedirs(logs)
    with open(os.path.join(out, "stderr.txt"), "wb") as stderr:
        session = Session(os.path.join(build, "tessaline-dispatch"), work, stderr)
        count = 0

        def ask(command, args):
            nonlocal count
            count += 1
            lines = session.ask(command, args)
            replies.write(f"### {count} {command}\n")
            replies.writelines(lines)
            return lines

        def convert(args):
            lines = ask("run_conversion", args)
            log = os.path.join(work, "tmp", "tessaline_clustering.log")
            if os.path.exists(log):
                shutil.copy(log, os.path.join(logs, f"{count:03}.log"))
            return lines

        converted = []
        for args in conversions():
            lines = convert(args)
            if lines[-1].startswith("ok "):
                converted.append(json.loads(lines[-1][3:]))
        for command, args in requests_that_fail():
            ask(command, args)
        for index, reply in enumerate(converted[:: max(1, len(converted) // 8)]):
            for command, args in export_requests(reply, index):
                lines = ask(command, args)
                if command == "export_binaries" and lines[-1].startswith("ok "):
                    data = json.loads(lines[-1][3:])
                    ask("save_binaries_to_disk",
                        {"basePath": f"out/export{index}/export{index}.bin",
                         "batData": data["bat"], "tilesData": data["tiles"],
                         "palData": data["palettes"]})
        for args in profiled_conversions():
            convert(args)
        status = session.close()
    normalise_stderr(os.path.join(out, "stderr.txt"), out)
    replies.write(f"### exit {status}\n")
    replies.close()
    shutil.rmtree(os.path.join(work, "tmp"))
    os.unlink(os.path.join(work, "pictures"))
    print(f"{count} requests; outputs in {out}")


if __name__ == "__main__":
    main()
