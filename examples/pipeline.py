"""Quillmark's main job over the sample documents shipped beside this script."""
import contextlib
import re
import subprocess
import sys

import Quillmark


def load_samples():
    """Loads the sample .txt files with two workers and searches them for a keyword."""
    loader = Quillmark.TXTLoader([Quillmark.DataExtractRequestStruct("samples")], 2)
    hits = loader.GetKeywordOccurences("retrieval")
    print(hits)
    print("KeywordExists(chunking, overlap):", loader.KeywordExists("chunking", "overlap"))
    return loader


def load_documents():
    """Loads the sample report (first page only) and the meeting minutes."""
    pdf = Quillmark.PDFLoader([Quillmark.DataExtractRequestStruct("samples/report.pdf", 1)])
    docx = Quillmark.DOCXLoader([Quillmark.DataExtractRequestStruct("samples/minutes.docx")], 2)
    print(pdf.GetTextContent("report"))
    print(docx.GetTextContent("minutes"))


@contextlib.contextmanager
def local_site(directory):
    """Serves directory on 127.0.0.1 from a child process: a loader without
    workers fetches while holding the GIL, so the server cannot be a thread here."""
    server = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                               "--directory", directory], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        port = int(re.search(r"port (\d+)", server.stdout.readline().decode()).group(1))
        yield "http://127.0.0.1:%d/" % port
    finally:
        server.terminate()
        server.wait()
        server.stdout.close()


def load_web_page():
    """Fetches the sample page from a local server: one line per text, with its font size."""
    with local_site("samples/site") as base:
        url = base + "index.html"
        loader = Quillmark.WebLoader([Quillmark.DataExtractRequestStruct(url)])
        print(loader.GetTextContent(url))


def main():
    print(Quillmark.__doc__)
    sample = Quillmark.FileReader("sample_notes.txt")
    print(Quillmark.str_details(sample))
    print(Quillmark.removeAccents("Ação É Über"))
    doc = Quillmark.RAGDocument({"fileIdentifer": "sample_notes"}, sample)
    print(doc)
    load_samples()
    load_documents()
    load_web_page()


if __name__ == "__main__":
    main()
