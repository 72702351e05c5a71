#!/usr/bin/env python3
"""Writes small PDF files by hand (standard library only).

    make_pdf.py fixtures DIR     test fixtures of tests/fixtures/pdf
    make_pdf.py sample FILE      the sample report shipped in examples/
    make_pdf.py bench DIR        a 200-page document and 100 ten-page ones
    make_pdf.py nested FILE      a page poppler takes minutes to read (see nested_forms)

Output is deterministic: running it again gives the same bytes.
"""
import hashlib
import os
import sys

LOREM = ("Retrieval pipelines split long documents into overlapping chunks, "
         "embed every chunk and keep the vectors beside the text they came from.").split()


def escape_text(text):
    """A PDF literal string body in WinAnsi (Latin-1 covers what we write)."""
    raw = text.encode("latin-1")
    out = bytearray()
    for b in raw:
        if b in b"()\\":
            out += b"\\" + bytes([b])
        elif b < 32 or b > 126:
            out += b"\\%03o" % b
        else:
            out.append(b)
    return bytes(out)


def text_block(x, y, lines, font=b"/F1", size=12, leading=15):
    """Content-stream operators that show lines top-down starting at (x, y)."""
    ops = [b"BT", b"%s %d Tf" % (font, size), b"%d TL" % leading, b"%d %d Td" % (x, y)]
    for i, line in enumerate(lines):
        if i:
            ops.append(b"T*")
        ops.append(b"(" + (line if isinstance(line, bytes) else escape_text(line)) + b") Tj")
    ops.append(b"ET")
    return b"\n".join(ops)


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for b in data:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) % 256])
    return bytes(out)


PASSWORD_PAD = bytes.fromhex("28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A")


class StandardSecurity:
    """The standard security handler, revision 2 (RC4, 40-bit key)."""

    def __init__(self, user_password, owner_password, file_id):
        def pad(pw):
            return (pw.encode("latin-1") + PASSWORD_PAD)[:32]
        self.permissions = -44
        self.owner_entry = rc4(hashlib.md5(pad(owner_password)).digest()[:5], pad(user_password))
        digest = hashlib.md5(pad(user_password) + self.owner_entry +
                             (self.permissions & 0xFFFFFFFF).to_bytes(4, "little") + file_id).digest()
        self.key = digest[:5]
        self.user_entry = rc4(self.key, PASSWORD_PAD)

    def encrypt(self, num, data):
        object_key = hashlib.md5(self.key + num.to_bytes(3, "little") + b"\0\0").digest()[:10]
        return rc4(object_key, data)

    def dictionary(self):
        return (b"<< /Filter /Standard /V 1 /R 2 /O <%s> /U <%s> /P %d >>"
                % (self.owner_entry.hex().encode(), self.user_entry.hex().encode(), self.permissions))


class PdfWriter:
    def __init__(self):
        self.objects = [None, None]  # 1: catalog, 2: page tree, filled in at write time
        self.pages = []
        self.fonts = {}

    def add(self, body):
        self.objects.append(body)
        return len(self.objects)

    def add_stream(self, data, extra=b""):
        return self.add((b"<< /Length %d %s>>\nstream\n" % (len(data), extra), data, b"\nendstream"))

    def font(self, name, body):
        self.fonts[name] = self.add(body)

    def page(self, content, images=None):
        images = images or {}
        self.pages.append((self.add_stream(content), images))

    def write(self, path, security=None, file_id=b"quillmark-fixture"):
        kids = []
        font_dict = b" ".join(b"/%s %d 0 R" % (n.encode(), num) for n, num in self.fonts.items())
        for content_num, images in self.pages:
            xobjects = b" ".join(b"/%s %d 0 R" % (n.encode(), num) for n, num in images.items())
            kids.append(self.add(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                                 b"/Resources << /Font << %s >> /XObject << %s >> >> /Contents %d 0 R >>"
                                 % (font_dict, xobjects, content_num)))
        self.objects[0] = b"<< /Type /Catalog /Pages 2 0 R >>"
        self.objects[1] = (b"<< /Type /Pages /Kids [%s] /Count %d >>"
                           % (b" ".join(b"%d 0 R" % k for k in kids), len(kids)))
        encrypt_num = self.add(security.dictionary()) if security else None
        out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
        offsets = []
        for num, body in enumerate(self.objects, start=1):
            offsets.append(len(out))
            out += b"%d 0 obj\n" % num
            if isinstance(body, tuple):
                head, data, tail = body
                if security and num != encrypt_num:
                    data = security.encrypt(num, data)
                out += head + data + tail
            else:
                # Only streams carry text here; dictionaries hold no strings to encrypt.
                assert not security or b"(" not in body
                out += body
            out += b"\nendobj\n"
        xref = len(out)
        out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(self.objects) + 1)
        for off in offsets:
            out += b"%010d 00000 n \n" % off
        trailer = b"/Size %d /Root 1 0 R /ID [<%s> <%s>]" % (len(self.objects) + 1, file_id.hex().encode(),
                                                            file_id.hex().encode())
        if security:
            trailer += b" /Encrypt %d 0 R" % encrypt_num
        out += b"trailer\n<< %s >>\nstartxref\n%d\n%%%%EOF\n" % (trailer, xref)
        with open(path, "wb") as f:
            f.write(out)
        return bytes(out)


HELVETICA = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"


def standard_writer():
    w = PdfWriter()
    w.font("F1", HELVETICA)
    return w


def lorem_lines(seed, count):
    lines = []
    for i in range(count):
        words = [LOREM[(seed * 7 + i * 3 + k) % len(LOREM)] for k in range(9)]
        lines.append(" ".join(words))
    return lines


def ten_pages(path):
    w = standard_writer()
    for i in range(1, 11):
        w.page(text_block(72, 720, ["Page %d of ten." % i, "Keyword quill appears once here."] +
                          lorem_lines(i, 2)))
    w.write(path)


def two_columns(path):
    """Two text columns side by side: reading order differs from physical layout."""
    w = standard_writer()
    left = ["Left column opens", "the first argument", "and ends it here."]
    right = ["Right column holds", "the second argument", "in three lines."]
    w.page(text_block(72, 720, ["Two Column Heading"], size=16) + b"\n" +
           text_block(72, 680, left) + b"\n" + text_block(330, 680, right))
    w.write(path)


def non_bmp(path):
    """Codes 0x41 and 0x42 of a font whose ToUnicode map sends them outside
    the Basic Multilingual Plane (U+1D400 and U+1F600)."""
    w = standard_writer()
    cmap = b"\n".join([
        b"/CIDInit /ProcSet findresource begin", b"12 dict begin", b"begincmap",
        b"/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def",
        b"/CMapName /Quillmark-Test def", b"/CMapType 2 def",
        b"1 begincodespacerange", b"<00> <FF>", b"endcodespacerange",
        b"2 beginbfchar", b"<41> <D835DC00>", b"<42> <D83DDE00>", b"endbfchar",
        b"endcmap", b"CMapName currentdict /CMap defineresource pop", b"end", b"end"])
    to_unicode = w.add_stream(cmap)
    w.font("F2", b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode %d 0 R >>" % to_unicode)
    w.page(text_block(72, 720, [u"caf\u00e9 "]) + b"\n" + text_block(72, 700, [b"AB"], font=b"/F2"))
    w.write(path)


def image_page(path):
    """Three pages; the middle one holds only an image."""
    w = standard_writer()
    image = w.add_stream(bytes(range(0, 256, 4)),
                         b"/Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray "
                         b"/BitsPerComponent 8 ")
    w.page(text_block(72, 720, ["Before the picture."]))
    w.page(b"q 200 0 0 200 100 400 cm /Im1 Do Q", images={"Im1": image})
    w.page(text_block(72, 720, ["After the picture."]))
    w.write(path)


def missing_pages(path):
    """A page tree that counts three pages but holds one."""
    w = standard_writer()
    w.page(text_block(72, 720, ["The only page."]))
    data = w.write(path)
    with open(path, "wb") as f:
        f.write(data.replace(b"/Count 1 >>", b"/Count 3 >>"))


def zero_pages(path):
    standard_writer().write(path)


def encrypted(path):
    w = standard_writer()
    w.page(text_block(72, 720, ["Secret text behind a user password."]))
    file_id = b"quillmark-secret"
    w.write(path, security=StandardSecurity("secret", "owner", file_id), file_id=file_id)


def fixtures(directory):
    os.makedirs(directory, exist_ok=True)
    p = lambda name: os.path.join(directory, name)  # noqa: E731
    ten_pages(p("ten_pages.pdf"))
    two_columns(p("two_columns.pdf"))
    non_bmp(p("non_bmp.pdf"))
    image_page(p("image_page.pdf"))
    zero_pages(p("zero_pages.pdf"))
    missing_pages(p("missing_pages.pdf"))
    encrypted(p("encrypted.pdf"))
    with open(p("ten_pages.pdf"), "rb") as f:
        whole = f.read()
    # Cut inside the page objects: no cross-reference table, no trailer.
    with open(p("truncated.pdf"), "wb") as f:
        f.write(whole[:len(whole) // 3])
    with open(p("corrupt.pdf"), "wb") as f:
        f.write(b"%PDF-1.4\n" + bytes((i * 37 + 11) % 256 for i in range(2048)) + b"\n%%EOF\n")
    with open(p("not_a_pdf.pdf"), "wb") as f:
        f.write(b"This is plain text in a file named like a PDF.\n")


def sample(path):
    w = standard_writer()
    w.page(text_block(72, 720, ["Quillmark Field Report", ""], size=18, leading=24) + b"\n" + text_block(72, 680, [
        "The river survey covered eleven sampling stations between March and May.",
        "Water temperature rose steadily while dissolved oxygen stayed within range.",
        "Contact the survey office at survey@example.org for the raw measurements.",
    ]))
    w.page(text_block(72, 720, [
        "Findings",
        "Station four showed the highest turbidity after the April storms.",
        "Sediment samples were sent to the laboratory on 2024-05-14.",
        "A follow-up visit is planned for the autumn season.",
    ]))
    w.write(path)


def bench(directory):
    os.makedirs(directory, exist_ok=True)
    w = standard_writer()
    for i in range(200):
        w.page(text_block(72, 740, ["Long document, page %d." % (i + 1)] + lorem_lines(i, 40), size=10, leading=12))
    w.write(os.path.join(directory, "long_200_pages.pdf"))
    many = os.path.join(directory, "many")
    os.makedirs(many, exist_ok=True)
    for n in range(100):
        w = standard_writer()
        for i in range(10):
            w.page(text_block(72, 740, ["File %d, page %d." % (n, i + 1)] + lorem_lines(n + i, 40), size=10,
                              leading=12))
        w.write(os.path.join(many, "file_%03d.pdf" % n))


def nested_forms(path, levels=5, fanout=10):
    """One page of about 2.9 KB that draws a million glyphs: ten letters in
    a form, drawn by a form ten times, five levels deep. poppler's text
    extraction (and pdftotext) spends a minute or more on it, in one call:
    a page that keeps a worker inside the library for long."""
    w = standard_writer()
    font = w.fonts["F1"]
    drawn = None
    for _ in range(levels):
        if drawn is None:
            content = b"BT /F1 2 Tf 0 0 Td (abcdefghij) Tj ET"
            resources = b"/Resources << /Font << /F1 %d 0 R >> >>" % font
        else:
            content = b"\n".join(b"q 1 0 0 1 %d %d cm /X Do Q" % (i % 4 * 3, i // 4 * 3) for i in range(fanout))
            resources = b"/Resources << /Font << /F1 %d 0 R >> /XObject << /X %d 0 R >> >>" % (font, drawn)
        drawn = w.add_stream(content, b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] " + resources + b" ")
    w.page(b"\n".join(b"q 1 0 0 1 %d %d cm /X Do Q" % (72 + i % 4 * 120, 100 + i // 4 * 150) for i in range(fanout)),
           images={"X": drawn})
    w.write(path)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("fixtures", "sample", "bench", "nested"):
        sys.exit(__doc__)
    {"fixtures": fixtures, "sample": sample, "bench": bench, "nested": nested_forms}[argv[1]](argv[2])


if __name__ == "__main__":
    main(sys.argv)
