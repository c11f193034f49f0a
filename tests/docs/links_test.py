"""Checks that every relative link of README.md and docs/ reaches an existing file and heading.

Usage: links_test.py [ROOT]   (default: the repository holding this script)

A link is [text](target) outside code. Web and mail links are skipped. A target is resolved from
the folder of the file that holds it; "#anchor" (alone or after a Markdown file) must name a heading
of that file by its GitHub slug. Prints every broken link and exits with status 1 when there is one.
"""
import os
import re
import sys
import unicodedata

FENCE = re.compile(r"^(```|~~~)")
INLINE_CODE = re.compile(r"`+[^`]*`+")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")


def prose_lines(path):
    """(line number, text) of every line outside fenced code blocks."""
    inside = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line.lstrip()):
                inside = not inside
                continue
            if not inside:
                yield number, line


def slug(heading):
    """GitHub's anchor for a heading: lower case, punctuation dropped, spaces to hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link keeps its text
    text = text.replace("`", "").strip().lower()
    kept = []
    for character in text:
        category = unicodedata.category(character)
        if character in "-_" or category[0] in "LN" or category == "Mn":
            kept.append(character)
        elif character == " ":
            kept.append("-")
    return "".join(kept)


def anchors(path):
    """Every heading anchor of a Markdown file, repeats numbered as GitHub numbers them."""
    seen = {}
    result = set()
    for _, line in prose_lines(path):
        match = HEADING.match(line)
        if not match:
            continue
        base = slug(match.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def markdown_files(root):
    files = [os.path.join(root, "README.md")]
    for folder, _, names in os.walk(os.path.join(root, "docs")):
        files.extend(os.path.join(folder, name) for name in sorted(names) if name.endswith(".md"))
    return files


def broken_links(root):
    problems = []
    cache = {}
    for path in markdown_files(root):
        for number, line in prose_lines(path):
            for target in LINK.findall(INLINE_CODE.sub("", line)):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, https:, mailto:, ...
                    continue
                file_part, _, anchor = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                    if file_part else path
                where = f"{os.path.relpath(path, root)}:{number}: {target}"
                if not os.path.exists(resolved):
                    problems.append(f"{where}: no such file")
                    continue
                if not anchor:
                    continue
                if not resolved.endswith(".md") or not os.path.isfile(resolved):
                    problems.append(f"{where}: an anchor into a file that is not Markdown")
                    continue
                if resolved not in cache:
                    cache[resolved] = anchors(resolved)
                if anchor not in cache[resolved]:
                    problems.append(f"{where}: no heading with the anchor #{anchor}")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    problems = broken_links(root)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"every relative link of {len(markdown_files(root))} files resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main())
