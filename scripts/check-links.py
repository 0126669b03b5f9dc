#!/usr/bin/env python3
"""Checks that every relative link in the repository's Markdown files resolves.

    scripts/check-links.py [FILE.md ...]     (default: every Markdown file git knows)

A link resolves when the file or directory it names exists and, when it names an
anchor in a Markdown file (`page.md#anchor`, or `#anchor` in the same file), that
page has a heading with that anchor or an HTML element with that id or name.
Anchors follow GitHub's rules: the heading's text in lower case, punctuation other
than hyphens and underscores removed, spaces turned into hyphens, and a repeated
anchor given -1, -2 and so on. Links with a scheme (https:, mailto:) are not
followed; code blocks and code spans are skipped. Prints each broken link as
FILE:LINE and exits 1 when there is one.

No Debian package checks relative anchors offline, hence this script.
"""

import html
import os
import re
import subprocess
import sys

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT_UNDERLINE = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
HTML_ANCHOR = re.compile(r"<[a-zA-Z][^>]*?\s(?:id|name)\s*=\s*[\"']([^\"']+)[\"']")
HTML_LINK = re.compile(r"<(?:a|img)\s[^>]*?(?:href|src)\s*=\s*[\"']([^\"']+)[\"']", re.I)
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?([^\s>]+)>?")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:|^//")
INLINE_LINK = re.compile(r"\[([^\]]*)\]\(([^()\s]*(?:\([^()\s]*\)[^()\s]*)*)[^)]*\)")


def markdown_files(root):
    listed = subprocess.run(
        ["git", "ls-files", "--cached", "--others", "--exclude-standard", "*.md"],
        cwd=root, capture_output=True, text=True, check=True).stdout.split("\n")
    return [os.path.join(root, name) for name in listed
            if name and os.path.exists(os.path.join(root, name))]


def prose_lines(text):
    """Yields (line number, line) outside fenced code blocks, with code spans blanked."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        opening = FENCE.match(line)
        if fence:
            if opening and opening.group(1)[0] == fence[0] and len(opening.group(1)) >= len(fence):
                fence = None
            continue
        if opening:
            fence = opening.group(1)
            continue
        yield number, CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line), line


def slug(heading):
    text = CODE_SPAN.sub(lambda m: m.group(2), heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = html.unescape(re.sub(r"<[^>]+>", "", text))
    text = re.sub(r"[^\w\- ]", "", text.strip().lower())
    return text.replace(" ", "-")


def anchors(text):
    found, seen = set(), {}
    previous = ""
    for _, prose, line in prose_lines(text):
        found.update(HTML_ANCHOR.findall(line))
        heading = ATX_HEADING.match(line)
        if heading:
            title = heading.group(2) or ""
        elif SETEXT_UNDERLINE.match(line) and previous.strip() and not previous.lstrip().startswith("|"):
            title = previous
        else:
            previous = prose
            continue
        previous = ""
        base = slug(title)
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def links(text):
    for number, prose, line in prose_lines(text):
        for match in INLINE_LINK.finditer(prose):
            yield number, line[match.start(2):match.end(2)]
        for target in HTML_LINK.findall(prose):
            yield number, target
        definition = REFERENCE_DEFINITION.match(prose)
        if definition:
            yield number, definition.group(1)


def main():
    root = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True,
                          text=True, check=True).stdout.strip()
    files = [os.path.abspath(f) for f in sys.argv[1:]] or markdown_files(root)
    page_anchors = {}

    def anchors_of(path):
        if path not in page_anchors:
            with open(path, encoding="utf-8") as page:
                page_anchors[path] = anchors(page.read())
        return page_anchors[path]

    broken = checked = 0
    for path in files:
        with open(path, encoding="utf-8") as page:
            text = page.read()
        for number, target in links(text):
            if not target or SCHEME.match(target):
                continue
            checked += 1
            name, _, fragment = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
            where = f"{os.path.relpath(path, root)}:{number}"
            if not os.path.exists(resolved):
                print(f"{where}: {target}: no such file", file=sys.stderr)
                broken += 1
            elif fragment and resolved.endswith(".md") and fragment not in anchors_of(resolved):
                print(f"{where}: {target}: no anchor #{fragment} in "
                      f"{os.path.relpath(resolved, root)}", file=sys.stderr)
                broken += 1
    if broken:
        print(f"{broken} of {checked} relative links are broken", file=sys.stderr)
        return 1
    print(f"{checked} relative links in {len(files)} Markdown files resolve", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
