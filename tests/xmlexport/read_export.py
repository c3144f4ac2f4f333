#!/usr/bin/env python3
"""Reads a repository export with Python's xml.etree, as a consumer does.

Prints one line per leaf element (one without child elements), in document order: the id of the
nearest element around it that has one, "/", the leaf's name, a tab, and the hexadecimal UTF-8
bytes of its value. The value is the element's text decoded when the element has
Encoding="base64", else the text without its enclosing double quotes when it starts with one
(docs/formats/repository-export.md). A document that is not well-formed ends with the parser's
error and exit status 1.

    read_export.py DOCUMENT
"""

import base64
import sys
import xml.etree.ElementTree as ElementTree


def leaves(element, around, out):
    own = element.get("id", around)
    children = list(element)
    if not children:
        text = element.text or ""
        if element.get("Encoding") == "base64":
            value = base64.b64decode(text)
        else:
            if text.startswith('"'):
                text = text[1:-1]
            value = text.encode("utf-8")
        out.append("%s/%s\t%s" % (around, element.tag, value.hex()))
        return
    for child in children:
        leaves(child, own, out)


def main():
    root = ElementTree.parse(sys.argv[1]).getroot()
    out = []
    for child in root:
        leaves(child, root.get("id", ""), out)
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main()
