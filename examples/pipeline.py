"""Quillmark's main job over the sample documents in examples/.

Runs from the repository root (as scripts/run_pipeline does): the samples and
the models/ folder are looked for relative to the working directory."""
import contextlib
import os
import re
import subprocess
import sys

import Quillmark

SENTENCE_MODEL = "sentence-transformers/all-MiniLM-L6-v2"
# Where the local sentence model is looked for, relative to the working
# directory (the repository root).
SENTENCE_MODEL_DIR = os.path.join("models", SENTENCE_MODEL)


def embed_locally(lines):
    """Embeds a few lines with the local sentence model, when it is installed under models/."""
    model_file = os.path.join("models", SENTENCE_MODEL, "model.onnx")
    if not lines or not os.path.exists(model_file):
        print(f"Local embeddings skipped: {model_file} not found (see README)")
        return
    vectors = Quillmark.EmbeddingHuggingFaceTransformers(lines)
    similarity = sum(a * b for a, b in zip(vectors[0], vectors[1])) if len(vectors) > 1 else 1.0
    print(f"Local embeddings: {len(vectors)} x {len(vectors[0])}, {Quillmark.toTensor(vectors)}, "
          f"similarity of the first two lines {similarity:.3f}")


def load_samples():
    """Loads the sample .txt files with two workers and searches them for a keyword."""
    loader = Quillmark.TXTLoader([Quillmark.DataExtractRequestStruct("examples/samples")], 2)
    hits = loader.GetKeywordOccurences("retrieval")
    print(hits)
    print("KeywordExists(chunking, overlap):", loader.KeywordExists("chunking", "overlap"))
    return loader


def query_chunks(records, query="How does the keyword search report hits?", threshold=0.3):
    """Keeps the chunks close to a query and orders chunks by centrality, with the local model."""
    if not all(os.path.isfile(os.path.join(SENTENCE_MODEL_DIR, name)) for name in ("model.onnx", "tokenizer.json")):
        print("Query step skipped: no local sentence model. Put the ONNX export of %s as model.onnx, "
              "with its tokenizer.json, in %s" % (SENTENCE_MODEL, os.path.abspath(SENTENCE_MODEL_DIR)))
        return
    hits = Quillmark.ChunkQuery(100, 20).ProcessDocuments(records, query, threshold)
    print("%d chunks with similarity >= %.2f to %r" % (len(hits), threshold, query))
    for doc in hits[:3]:
        print(doc)
    central = Quillmark.ChunkSimilarity(100, 20).ProcessDocuments(records)
    print("most central chunk:", central[0] if central else None)


def load_documents():
    """Loads the sample report (first page only) and the meeting minutes."""
    pdf = Quillmark.PDFLoader([Quillmark.DataExtractRequestStruct("examples/samples/report.pdf", 1)])
    docx = Quillmark.DOCXLoader([Quillmark.DataExtractRequestStruct("examples/samples/minutes.docx")], 2)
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
    with local_site("examples/samples/site") as base:
        url = base + "index.html"
        loader = Quillmark.WebLoader([Quillmark.DataExtractRequestStruct(url)])
        print(loader.GetTextContent(url))


def embed_with_openai(chunks):
    """Embeds the chunk texts through EmbeddingOpenAI when OPENAI_API_KEY is set."""
    if not os.environ.get("OPENAI_API_KEY"):
        print("OPENAI_API_KEY is not set: skipped embedding the chunks with OpenAI.")
        return []
    documents = [Quillmark.EmbeddingDocument([chunk]) for chunk in chunks]
    embedded = Quillmark.EmbeddingOpenAI().ProcessDocuments(documents, 4)
    width = len(embedded[0].embeddings) if embedded else 0
    print("Embedded %d chunks with OpenAI (%d values each)." % (len(embedded), width))
    return embedded


def chunk_and_clean(records):
    """Chunks loaded records by size and by sentence count, cleans the chunks, shows a few."""
    by_size = Quillmark.ChunkDefault(100, 20).ProcessDocuments(records)
    by_sentences = Quillmark.ChunkCount(r"regex:[.!?]\s", overlap=0, count_threshold=2).ProcessDocuments(records)
    cleaned = Quillmark.ContentCleaner().ProcessDocuments(by_size + by_sentences)
    print("%d size chunks, %d sentence chunks" % (len(by_size), len(by_sentences)))
    for doc in cleaned[:2] + cleaned[len(by_size):len(by_size) + 2]:
        print(doc)


def extract_metadata(text):
    """Labels the words of each line with the regex extractor's built-in patterns."""
    lines = [[word.strip(",.;:()") for word in line.split()] for line in text.splitlines() if line.strip()]
    docs = Quillmark.MetadataRegexExtractor().ProcessDocuments([Quillmark.Document(words) for words in lines], 4)
    # Results come back in completion order; print them in line order.
    for doc in sorted(docs, key=lambda doc: lines.index(doc.pageContent)):
        print(doc.StringRepr(), end="")


def main():
    print(Quillmark.__doc__)
    sample = Quillmark.FileReader("examples/sample_notes.txt")
    print(Quillmark.str_details(sample))
    print(Quillmark.removeAccents("Ação É Über"))
    doc = Quillmark.RAGDocument({"fileIdentifer": "sample_notes"}, sample)
    print(doc)
    loader = load_samples()
    load_documents()
    load_web_page()
    embed_locally([line for line in sample.splitlines() if line.strip()][:8])
    embed_with_openai([line for line in sample.splitlines() if line.strip()])
    extract_metadata(sample)
    records = [Quillmark.LoaderDataStruct("sample_notes", sample.splitlines()), loader.GetTextContent("chunking")]
    chunk_and_clean(records)
    query_chunks(records + [loader.GetTextContent(name) for name in ("retrieval", "notas")])


if __name__ == "__main__":
    main()
