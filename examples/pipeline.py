"""Quillmark's main job over the sample documents shipped beside this script."""
import Quillmark


def chunk_and_clean(record):
    """Chunks one loaded record by size and by sentence count, cleans the chunks, shows a few."""
    by_size = Quillmark.ChunkDefault(100, 20).ProcessDocuments([record])
    by_sentences = Quillmark.ChunkCount(r"regex:[.!?]\s", overlap=0, count_threshold=2).ProcessDocuments([record])
    cleaned = Quillmark.ContentCleaner().ProcessDocuments(by_size + by_sentences)
    print("%d size chunks, %d sentence chunks" % (len(by_size), len(by_sentences)))
    for doc in cleaned[:2] + cleaned[len(by_size):len(by_size) + 2]:
        print(doc)


def main():
    print(Quillmark.__doc__)
    sample = Quillmark.FileReader("sample_notes.txt")
    print(Quillmark.str_details(sample))
    print(Quillmark.removeAccents("Ação É Über"))
    doc = Quillmark.RAGDocument({"fileIdentifer": "sample_notes"}, sample)
    print(doc)
    # Stands in for the text loader's record until the loader step is wired in.
    record = Quillmark.LoaderDataStruct("sample_notes", sample.splitlines())
    chunk_and_clean(record)


if __name__ == "__main__":
    main()
