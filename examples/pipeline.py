"""Quillmark's main job over the sample documents shipped beside this script."""
import Quillmark


def load_samples():
    """Loads the sample .txt files with two workers and searches them for a keyword."""
    loader = Quillmark.TXTLoader([Quillmark.DataExtractRequestStruct("samples")], 2)
    hits = loader.GetKeywordOccurences("retrieval")
    print(hits)
    print("KeywordExists(chunking, overlap):", loader.KeywordExists("chunking", "overlap"))
    return loader


def main():
    print(Quillmark.__doc__)
    sample = Quillmark.FileReader("sample_notes.txt")
    print(Quillmark.str_details(sample))
    print(Quillmark.removeAccents("Ação É Über"))
    doc = Quillmark.RAGDocument({"fileIdentifer": "sample_notes"}, sample)
    print(doc)
    load_samples()


if __name__ == "__main__":
    main()
