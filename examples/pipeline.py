"""Quillmark's main job over the sample documents shipped beside this script."""
import Quillmark


def main():
    print(Quillmark.__doc__)
    sample = Quillmark.FileReader("sample_notes.txt")
    print(Quillmark.str_details(sample))
    print(Quillmark.removeAccents("Ação É Über"))
    doc = Quillmark.RAGDocument({"fileIdentifer": "sample_notes"}, sample)
    print(doc)
    extract_metadata(sample)


def extract_metadata(text):
    """Labels the words of each line with the regex extractor's built-in patterns."""
    lines = [[word.strip(",.;:()") for word in line.split()] for line in text.splitlines() if line.strip()]
    docs = Quillmark.MetadataRegexExtractor().ProcessDocuments([Quillmark.Document(words) for words in lines], 4)
    # Results come back in completion order; print them in line order.
    for doc in sorted(docs, key=lambda doc: lines.index(doc.pageContent)):
        print(doc.StringRepr(), end="")


if __name__ == "__main__":
    main()
