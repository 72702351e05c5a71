"""Quillmark's main job over the sample documents shipped beside this script."""
import os

import Quillmark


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


def main():
    print(Quillmark.__doc__)
    sample = Quillmark.FileReader("sample_notes.txt")
    print(Quillmark.str_details(sample))
    print(Quillmark.removeAccents("Ação É Über"))
    doc = Quillmark.RAGDocument({"fileIdentifer": "sample_notes"}, sample)
    print(doc)
    embed_with_openai([line for line in sample.splitlines() if line.strip()])


if __name__ == "__main__":
    main()
