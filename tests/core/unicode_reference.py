"""Reference answers of Python's unicodedata and UTF-8 codec for the text-layer tests.

Usage: unicode_reference.py REQUEST_JSON
The request holds {"nfc": [hex bytes, ...], "replace": [hex bytes, ...]}; the answer on standard
output is {"unicode_version": v, "nfc": [hex], "replace": [hex], "categories": s} where s holds
two characters per code point from U+0000 to U+10FFFF: its general category.
"""

import json
import sys
import unicodedata


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        request = json.load(f)
    categories = "".join(unicodedata.category(chr(c)) for c in range(0x110000))
    answer = {
        "unicode_version": unicodedata.unidata_version,
        "nfc": [unicodedata.normalize("NFC", bytes.fromhex(h).decode("utf-8"))
                .encode("utf-8").hex() for h in request["nfc"]],
        "replace": [bytes.fromhex(h).decode("utf-8", "replace").encode("utf-8").hex()
                    for h in request["replace"]],
        "categories": categories,
    }
    json.dump(answer, sys.stdout)


if __name__ == "__main__":
    main()
