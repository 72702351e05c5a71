"""Quillmark's main job over the sample documents shipped beside this script."""
import Quillmark


def main():
    print(Quillmark.__doc__)
    sample = Quillmark.FileReader("sample_notes.txt")
    print(Quillmark.str_details(sample))
    print(Quillmark.removeAccents("Ação É Über"))
    doc = Quillmark.RAGDocument({"fileIdentifer": "sample_notes"}, sample)
    print(doc)


if __name__ == "__main__":
    main()
