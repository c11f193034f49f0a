"""Independent reference of the MOSS segment text rules with Python's re module (bytes mode).

usage: segments_reference.py CASES
  CASES: a JSON file, a list of {"text": hex of the UTF-8 bytes, "offset": seconds, "duration": seconds}
Writes a JSON list, one entry per case: {"tagged": hex of the text with every time tag moved by
the offset, "segments": [[start, end, speaker, hex of text], ...]}.
A time tag whose number is not a finite double is no time tag.
"""
import json
import math
import re
import sys

TAG = re.compile(rb"\[(\d+(?:[\.,]\d+)?)\]")
SEGMENT = re.compile(rb"\[(\d+(?:[\.,]\d+)?)\]\[(S\d+)\]([\s\S]*?)\[(\d+(?:[\.,]\d+)?)\]")
SPACES = "".join(map(chr, [*range(0x09, 0x0E), *range(0x1C, 0x20), 0x20, 0x85, 0xA0, 0x1680,
                           *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))


def seconds(number):
    return float(number.replace(b",", b".").decode())


def offset_tags(text, offset):
    if offset == 0:
        return text

    def moved(m):
        number = seconds(m.group(1))
        return b"[%.2f]" % (number + offset) if math.isfinite(number) else m.group(0)

    return TAG.sub(moved, text)


def masked(text):
    """The text with the "[" of every tag whose number is not finite replaced by a NUL byte,
    so that the expressions see no tag there; the length and all else stay."""
    out = bytearray(text)
    for m in TAG.finditer(text):
        if not math.isfinite(seconds(m.group(1))):
            out[m.start()] = 0
    return bytes(out)


def parse_segments(text, duration, offset):
    segments = []
    for m in SEGMENT.finditer(masked(text)):
        start, end = seconds(m.group(1)), seconds(m.group(4))
        body = text[m.start(3):m.end(3)].decode("utf-8").strip(SPACES).encode("utf-8")
        if end < start or not body:
            continue
        segments.append([start + offset, end + offset, m.group(2).decode(), body.hex()])
    if not segments:
        segments.append([offset, offset + max(duration, 0.0), "", text.hex()])
    return segments


def main():
    out = []
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    for case in cases:
        text = bytes.fromhex(case["text"])
        out.append({
            "tagged": offset_tags(text, case["offset"]).hex(),
            "segments": parse_segments(text, case["duration"], case["offset"]),
        })
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
