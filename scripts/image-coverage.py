#!/usr/bin/env python3
"""Merges the block records image mode wrote (EMU_IMAGE_COVERAGE) into per-image figures.

For each shipped image it prints `<Module>: <P>% of instructions, <F> of <N> functions` and
writes a static HTML page with each function's disassembly, executed and never-executed ranges
marked. Instructions come from llvm-objdump on the linked PE (for a TE image, the PE it was
converted from, whose code bytes are checked to be the TE's); functions from the link's map file
beside the image. Alignment padding (nop, int3) counts as no instruction.
"""
import argparse
import bisect
import glob
import html
import os
import re
import struct
import subprocess
import sys


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def read_records(directory):
    """{(module, hash): [(offset, size), ...]} over every record file in directory."""
    blocks = {}
    for path in glob.glob(os.path.join(directory, "*.blocks")):
        current = None
        with open(path) as f:
            for line in f:
                parts = line.split()
                if not parts:
                    continue
                if parts[0] == "image":
                    current = blocks.setdefault((parts[1], int(parts[2], 16)), set())
                elif current is not None:
                    current.add((int(parts[0], 16), int(parts[1])))
    return blocks


def merged(intervals):
    """Sorted, disjoint [start, end) ranges covering the given (start, size) blocks."""
    out = []
    for start, size in sorted(intervals):
        end = start + size
        if out and start <= out[-1][1]:
            out[-1][1] = max(out[-1][1], end)
        else:
            out.append([start, end])
    return out


def pe_sections(data):
    """[(name, rva, raw bytes)] of a PE file's sections."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    optional = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional
    out = []
    for n in range(count):
        name, vsize, rva, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * n)
        out.append((name.rstrip(b"\0").decode(), rva, data[rawptr:rawptr + min(vsize, rawsize)]))
    return out


def te_code_matches(te, pe):
    """Whether every section of the PE lies in the TE at the same RVA with the same bytes."""
    if te[:2] != b"VZ":
        return False
    stripped = struct.unpack_from("<H", te, 6)[0]
    for _, rva, raw in pe_sections(pe):
        at = rva - stripped + 40
        if te[at:at + len(raw)] != raw:
            return False
    return True


def disassemble(pe_path):
    """[(rva, text)] of the instructions of the image's executable sections."""
    out = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", pe_path], check=True,
                         capture_output=True, text=True).stdout
    instructions = []
    for line in out.splitlines():
        m = re.match(r"\s+([0-9a-f]+):\s+(.*)$", line)
        if m:
            instructions.append((int(m.group(1), 16), m.group(2).strip()))
    return instructions


def demangle(names):
    mangled = [n for n in names if n.startswith("?")]
    result = {n: n for n in names}
    if mangled:
        out = subprocess.run(["llvm-undname"], input="\n".join(mangled) + "\n", capture_output=True,
                             text=True).stdout.split("\n")
        # Pairs of lines: the name, its demangled form, then a blank line.
        pairs = [line for line in out if line.strip()]
        for i in range(0, len(pairs) - 1, 2):
            if pairs[i] in result and not pairs[i + 1].startswith("error"):
                result[pairs[i]] = pairs[i + 1]
    return result


def read_map(map_path):
    """[(rva, name, object)] of the symbols in code sections, by address."""
    code_sections = set()
    symbols = {}
    with open(map_path) as f:
        for line in f:
            m = re.match(r"\s+([0-9a-f]{4}):[0-9a-f]{8}\s+[0-9a-f]+H\s+\S+\s+CODE\s*$", line)
            if m:
                code_sections.add(m.group(1))
                continue
            m = re.match(r"\s+([0-9a-f]{4}):[0-9a-f]{8}\s+(\S+)\s+([0-9a-f]{8,16})\s+(?:f\s+)?(\S.*)$", line)
            if m and m.group(1) in code_sections:
                rva = int(m.group(3), 16)
                symbols.setdefault(rva, ([], m.group(4).strip()))[0].append(m.group(2))
    names = demangle([n for names, _ in symbols.values() for n in names])
    return [(rva, " = ".join(names[n] for n in sorted(set(ns))), obj) for rva, (ns, obj) in sorted(symbols.items())]


def is_padding(text):
    mnemonic = text.split()[0] if text else ""
    return mnemonic == "int3" or mnemonic.startswith("nop")


class Image:
    def __init__(self, name, path, pe_path, map_path, ran):
        self.name = name
        instructions = disassemble(pe_path)
        symbols = read_map(map_path)
        starts = [rva for rva, _, _ in symbols]
        ran_starts = [s for s, _ in ran]

        def executed(rva):
            i = bisect.bisect_right(ran_starts, rva) - 1
            return i >= 0 and rva < ran[i][1]

        # Each function: its symbols' range up to the next symbol.
        self.functions = [{"rva": rva, "name": nm, "object": obj, "lines": []} for rva, nm, obj in symbols]
        for rva, text in instructions:
            i = bisect.bisect_right(starts, rva) - 1
            if i < 0:
                continue
            self.functions[i]["lines"].append((rva, text, executed(rva), is_padding(text)))
        self.functions = [f for f in self.functions if any(not pad for _, _, _, pad in f["lines"])]
        self.total = sum(1 for f in self.functions for l in f["lines"] if not l[3])
        self.hit = sum(1 for f in self.functions for l in f["lines"] if not l[3] and l[2])
        self.functions_hit = sum(1 for f in self.functions if any(l[2] for l in f["lines"] if not l[3]))

    def summary(self):
        percent = 100.0 * self.hit / self.total if self.total else 0.0
        return f"{self.name}: {percent:.1f}% of instructions, {self.functions_hit} of {len(self.functions)} functions"

    @staticmethod
    def gaps(function):
        """The never-executed ranges of a function: [(first rva, last rva, instructions)]."""
        out = []
        for rva, _, ran, pad in function["lines"]:
            if pad:
                continue
            if not ran:
                if out and out[-1][3]:
                    out[-1][1] = rva
                    out[-1][2] += 1
                else:
                    out.append([rva, rva, 1, True])
            elif out:
                out[-1][3] = False
        return [(a, b, n) for a, b, n, _ in out]


PAGE_STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h2 { margin-top: 1.5em; border-bottom: 1px solid #ccc; }
table.summary td, table.summary th { padding: 0.2em 0.8em; text-align: left; }
.bar { display: inline-block; width: 10em; height: 0.8em; background: #f3c6c6; vertical-align: middle; }
.bar span { display: block; height: 100%; background: #6cbf6c; }
details { margin: 0.2em 0; }
summary { cursor: pointer; font-family: monospace; }
summary .count { color: #666; }
pre { margin: 0.3em 0 0.8em 1.5em; font-size: 12px; line-height: 1.35; }
.ran { background: #d8f3d8; }
.never { background: #f8d4d4; }
.pad { color: #aaa; }
.gap { color: #a33; font-family: monospace; margin-left: 1.5em; }
"""


def render_page(images):
    """A static page: per image its figures, then each function with its disassembly, the lines
    that ran green, those that never ran red, and its never-executed ranges listed."""
    e = html.escape
    out = ["<!DOCTYPE html><html><head><meta charset='utf-8'><title>Shipped images: what ran</title>",
           f"<style>{PAGE_STYLE}</style></head><body><h1>Shipped images: which instructions the suite ran</h1>",
           "<table class='summary'><tr><th>Image</th><th>Instructions</th><th></th><th>Functions</th></tr>"]
    for image in images:
        share = 100.0 * image.hit / image.total if image.total else 0.0
        out.append(f"<tr><td><a href='#{e(image.name)}'>{e(image.name)}</a></td><td>{share:.1f}% "
                   f"({image.hit} of {image.total})</td><td><span class='bar'><span style='width:{share:.1f}%'>"
                   f"</span></span></td><td>{image.functions_hit} of {len(image.functions)}</td></tr>")
    out.append("</table>")
    for image in images:
        out.append(f"<h2 id='{e(image.name)}'>{e(image.summary())}</h2>")
        for f in image.functions:
            counted = [l for l in f["lines"] if not l[3]]
            ran = sum(1 for l in counted if l[2])
            state = "ran" if ran == len(counted) else "never" if ran == 0 else "partly"
            out.append(f"<details{' open' if state == 'partly' else ''}><summary class='{'ran' if state == 'ran' else 'never' if state == 'never' else ''}'>"
                       f"{f['rva']:#07x} {e(f['name'])} <span class='count'>{ran} of {len(counted)} instructions"
                       f" &middot; {e(f['object'])}</span></summary>")
            for first, last, count in Image.gaps(f):
                out.append(f"<div class='gap'>never ran: {first:#x}..{last:#x} ({count} instructions)</div>")
            out.append("<pre>")
            for rva, text, executed, pad in f["lines"]:
                cls = "pad" if pad else "ran" if executed else "never"
                out.append(f"<span class='{cls}'>{rva:8x}  {e(text)}</span>")
            out.append("</pre></details>")
    out.append("</body></html>")
    return "\n".join(out) + "\n"


def find_images(images_dir, build_dir):
    """[(module, image path, PE path, map path)] of the shipped images."""
    found = []
    for path in sorted(glob.glob(os.path.join(images_dir, "X64", "*.efi"))):
        found.append((os.path.basename(path)[:-4], path, path, path[:-4] + ".map"))
    for path in sorted(glob.glob(os.path.join(images_dir, "IA32", "*.te"))):
        name = os.path.basename(path)[:-3]
        pes = glob.glob(os.path.join(build_dir, "fw-ia32", "**", name + ".dll"), recursive=True)
        found.append((name, path, pes[0] if pes else None, path[:-3] + ".map"))
    return found


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--records", default=os.path.join(root, "build", "image-coverage"),
                        help="the directory image mode recorded into (EMU_IMAGE_COVERAGE)")
    parser.add_argument("--images", default=os.path.join(root, "build", "images"))
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--html", default=os.path.join(root, "build", "image-coverage.html"),
                        help="the page to write")
    parser.add_argument("--gaps", action="store_true", help="also list each function's never-executed ranges")
    args = parser.parse_args()

    if not os.path.isdir(args.records) or not glob.glob(os.path.join(args.records, "*.blocks")):
        sys.exit(f"image-coverage: no records in {args.records} (run ./test.sh, or the image-mode tests "
                 f"with EMU_IMAGE_COVERAGE={args.records})")
    records = read_records(args.records)
    images = []
    for name, path, pe_path, map_path in find_images(args.images, args.build):
        data = open(path, "rb").read()
        if pe_path is None or not os.path.exists(map_path):
            sys.exit(f"image-coverage: {name}: no linked PE or map file beside {path} (rebuild with ./build.sh)")
        if pe_path != path and not te_code_matches(data, open(pe_path, "rb").read()):
            sys.exit(f"image-coverage: {name}: {path} is not the conversion of {pe_path} (rebuild with ./build.sh)")
        ran = merged(records.get((name, fnv1a64(data)), ()))
        images.append(Image(name, path, pe_path, map_path, ran))
    for image in images:
        print(image.summary())
        if args.gaps:
            for f in image.functions:
                for first, last, count in Image.gaps(f):
                    print(f"  {f['name']} [{f['object']}]: {first:#x}..{last:#x} ({count} instructions)")
    with open(args.html, "w") as page:
        page.write(render_page(images))
    print(f"page: {args.html}")


if __name__ == "__main__":
    main()
