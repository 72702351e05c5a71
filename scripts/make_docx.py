#!/usr/bin/env python3
"""Builds small DOCX packages with zipfile (standard library only).

    make_docx.py fixtures DIR         test fixtures of tests/fixtures/docx
    make_docx.py sample FILE          the sample minutes shipped in examples/
    make_docx.py bench FILE COUNT     one document of COUNT paragraphs

Output is deterministic: running it again gives the same bytes.
"""
import io
import os
import sys
import zipfile

W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
CONTENT_TYPES = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/word/document.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>'
    '</Types>')
RELS = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" '
    'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
    'Target="word/document.xml"/></Relationships>')


def document_xml(body, prefix="w"):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<{p}:document xmlns:{p}="{ns}"><{p}:body>{body}</{p}:body></{p}:document>'
            .format(p=prefix, ns=W_NS, body=body))


def para(*runs):
    return "<w:p>" + "".join(runs) + "</w:p>"


def run(*texts):
    return "<w:r>" + "".join('<w:t xml:space="preserve">%s</w:t>' % t for t in texts) + "</w:r>"


def package(entries, compression=zipfile.ZIP_DEFLATED):
    """The bytes of a ZIP archive holding entries (name -> text) in order."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, text in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = compression
            z.writestr(info, text.encode("utf-8"))
    return out.getvalue()


def docx(document, extra=()):
    return package([("[Content_Types].xml", CONTENT_TYPES), ("_rels/.rels", RELS),
                    ("word/document.xml", document)] + list(extra))


PARAGRAPHS_BODY = "".join([
    para(run("Hello "), run("world")),
    para(run("a", "b")),
    para(),                                               # empty paragraph
    para("<w:r><w:tab/><w:br/></w:r>"),                   # runs without text
    para(run("")),                                        # an empty text element keeps its paragraph
    para(run("Fish &amp; chips"), run("  spaced  ")),
    '<w:tbl><w:tr><w:tc>' + para(run("in a table")) + '</w:tc></w:tr></w:tbl>',
    para('<w:hyperlink r:id="rId9">' + run("linked") + '</w:hyperlink>', run("after link")),
    para(run("caf\u00e9 \U0001F600")),
])


def fixtures(directory):
    os.makedirs(directory, exist_ok=True)

    def write(name, data):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)

    paragraphs = docx(document_xml(PARAGRAPHS_BODY),
                      extra=[("word/header1.xml", '<w:hdr xmlns:w="%s">%s</w:hdr>' % (W_NS, para(run("header"))))])
    write("paragraphs.docx", paragraphs)
    write("table_only.docx", docx(document_xml('<w:tbl><w:tr><w:tc>' + para(run("cell")) + '</w:tc></w:tr></w:tbl>')))
    write("other_prefix.docx", docx(document_xml(para(run("x")).replace("w:", "x:"), prefix="x")))
    write("no_body.docx", docx('<w:document xmlns:w="%s"><w:other/></w:document>' % W_NS))
    write("no_document_xml.docx", package([("[Content_Types].xml", CONTENT_TYPES), ("word/other.xml", "<a/>")]))
    write("malformed_xml.docx", docx('<w:document xmlns:w="%s"><w:body><w:p>' % W_NS))
    write("deep.docx", docx(document_xml("<w:p>" * 100000 + "</w:p>" * 100000)))
    write("plain_text.docx", b"This is plain text, not a ZIP archive.\n")
    write("truncated.docx", paragraphs[:len(paragraphs) // 2])
    # Stored uncompressed, then one byte of the entry's data changed: the
    # archive opens, the entry is found, its CRC does not match.
    stored = package([("word/document.xml", document_xml(para(run("checksum"))))], compression=zipfile.ZIP_STORED)
    at = stored.index(b"checksum")
    write("bad_crc.docx", stored[:at] + b"C" + stored[at + 1:])


def sample(path):
    body = "".join(para(run(text)) for text in [
        "Minutes of the river survey meeting",
        "Attendees reviewed the sampling results from all eleven stations.",
        "The team agreed to repeat the turbidity measurements at station four.",
        "Next meeting: 2024-06-03. Questions go to survey@example.org.",
    ])
    with open(path, "wb") as f:
        f.write(docx(document_xml(body)))


def bench(path, count):
    body = "".join(para(run("Paragraph %d of the benchmark document, " % i), run("with a second run of text.")) for i
                   in range(count))
    with open(path, "wb") as f:
        f.write(docx(document_xml(body)))


def main(argv):
    if len(argv) == 3 and argv[1] == "fixtures":
        fixtures(argv[2])
    elif len(argv) == 3 and argv[1] == "sample":
        sample(argv[2])
    elif len(argv) == 4 and argv[1] == "bench":
        bench(argv[2], int(argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
