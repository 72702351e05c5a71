"""Python surface of the text splitting functions, the chunkers and the cleaner."""
import unittest
from collections import Counter

import quillmark_test_support  # noqa: F401
import Quillmark as Q


def texts(documents):
    return [d.page_content for d in documents]


def group_multiset(documents):
    """Consecutive runs of one source as (source, chunks); compared without order."""
    groups = []
    for d in documents:
        source = d.metadata["fileIdentifer"]
        if not groups or groups[-1][0] != source:
            groups.append((source, []))
        groups[-1][1].append(d.page_content)
    return Counter((source, tuple(chunks)) for source, chunks in groups)


def records(count):
    return [Q.LoaderDataStruct("doc-%d" % i, ["sentence %d. " % k * (1 + i % 5) for k in range(1 + i % 4)])
            for i in range(count)]


class SplitFunctionsTest(unittest.TestCase):
    def test_split_text_takes_overlap_before_size(self):
        self.assertEqual(Q.SplitText(["abcdef", "ghij"], 2, 5), ["abcde", "def\ng", "\nghij", "ij"])
        self.assertEqual(Q.SplitText(inputs=["abcdefghij"], overlap=-2, chunk_size=4), ["abcd", "ghij"])
        self.assertEqual(Q.SplitText([], 2, 5), [])

    def test_split_text_counts_bytes(self):
        # One "é" is two bytes; a one-byte chunk holds half of it and cannot become a str.
        self.assertEqual(Q.SplitText(["éa"], 0, 2), ["é", "a"])
        with self.assertRaises(UnicodeDecodeError):
            Q.SplitText(["é"], 0, 1)

    def test_split_text_equal_size_and_overlap_is_refused(self):
        with self.assertRaisesRegex(Q.RagException, "SplitText: chunk_size must differ from overlap"):
            Q.SplitText(["abc"], 5, 5)

    def test_split_text_by_count_takes_a_pattern_text(self):
        cases = [
            ("no_group_wraps_whole_match", ["a.b.c.d"], 1, 2, r"\.", ["a.b.", ".c.d"]),
            ("own_group_is_counted", ["xab-ab-ab"], 0, 1, "(a)b", ["xa", "b-a", "b-ab"]),
            ("never_matches", ["abc"], 0, 1, "z", []),
            ("large_overlap", ["a.b.c.d"], 600, 1, r"\.", ["a.", "a.b.", "a.b.c.d"]),
        ]
        for name, inputs, overlap, threshold, regex, want in cases:
            with self.subTest(name=name):
                self.assertEqual(Q.SplitTextByCount(inputs, overlap, threshold, regex), want)
        self.assertEqual(Q.SplitTextByCount(inputs=["a.b"], overlap=0, count_threshold=1, regex=r"\."), ["a.b"])

    def test_split_text_by_count_refusals(self):
        cases = [
            ("invalid", 1, "(", "does not compile"),
            ("zero_threshold", 0, r"\.", "count_threshold must not be 0"),
            ("empty_match", 1, "x*", "matched an empty string"),
        ]
        for name, threshold, regex, message in cases:
            with self.subTest(name=name):
                with self.assertRaisesRegex(Q.RagException, message):
                    Q.SplitTextByCount(["a.b"], 0, threshold, regex)


class ChunkDefaultTest(unittest.TestCase):
    def test_defaults_are_100_and_20(self):
        record = Q.LoaderDataStruct("notes", ["x" * 250])
        self.assertEqual(texts(Q.ChunkDefault().ProcessSingleDocument(record)), Q.SplitText(["x" * 250], 20, 100))

    def test_overlap_must_be_smaller(self):
        for size, overlap in [(20, 20), (100, 120)]:
            with self.subTest(name="%d/%d" % (size, overlap)):
                with self.assertRaises(Q.RagException) as raised:
                    Q.ChunkDefault(size, overlap)
                self.assertEqual(str(raised.exception), "The overlap value must be smaller than the chunk size.")
        Q.ChunkDefault(chunk_size=100, overlap=-5)

    def test_documents_carry_the_source_as_str(self):
        documents = Q.ChunkDefault(5, 2).ProcessSingleDocument(Q.LoaderDataStruct("notes", ["abcdef", "ghij"]))
        self.assertEqual(texts(documents), ["abcde", "def\ng", "\nghij", "ij"])
        for d in documents:
            self.assertIsInstance(d, Q.RAGDocument)
            self.assertEqual(d.metadata, {"fileIdentifer": "notes"})

    def test_batch_groups_match_single_calls(self):
        items = records(30)
        chunker = Q.ChunkDefault(30, 5)
        sequential = [d for item in items for d in chunker.ProcessSingleDocument(item)]
        batch = chunker.ProcessDocuments(items)
        self.assertEqual(group_multiset(batch), group_multiset(sequential))
        self.assertEqual(sum(group_multiset(batch).values()), len(items))
        self.assertEqual(chunker.ProcessDocuments([], max_workers=2), [])

    def test_int_arguments_are_checked(self):
        with self.assertRaises(TypeError):
            Q.ChunkDefault(100.0, 20)
        with self.assertRaises(TypeError):
            Q.ChunkDefault(2 ** 31, 20)


class ChunkCountTest(unittest.TestCase):
    def test_defaults_are_overlap_600_and_one_per_chunk(self):
        documents = Q.ChunkCount(".").ProcessSingleDocument(Q.LoaderDataStruct("id", ["a.b.c.d"]))
        self.assertEqual(texts(documents), ["a.", "a.b.", "a.b.c.d"])
        self.assertEqual(documents[0].metadata, {"fileIdentifer": "id"})

    def test_unit_forms(self):
        cases = [
            ("literal", "a.b", "xa.by axb a.bz", ["xa.b", "y axb a.bz"]),
            ("bare_prefix_literal", "regex:", "1regex:2regex:3", ["1regex:", "2regex:3"]),
            ("regex", "regex:[0-9]+", "ab12cd3ef", ["ab12", "cd3ef"]),
        ]
        for name, unit, text, want in cases:
            with self.subTest(name=name):
                chunker = Q.ChunkCount(unit, 0, 1)
                self.assertEqual(texts(chunker.ProcessSingleDocument(Q.LoaderDataStruct("id", [text]))), want)

    def test_refusals(self):
        with self.assertRaises(Q.RagException) as raised:
            Q.ChunkCount("")
        self.assertEqual(str(raised.exception), "count_unit cannot be an empty string.")
        for name, unit, threshold, message in [("zero_threshold", ".", 0, "count_threshold must not be 0"),
                                               ("invalid_regex", "regex:(", 1, "does not compile"),
                                               ("empty_match", "regex:a?", 1, "matches the empty string")]:
            with self.subTest(name=name):
                with self.assertRaisesRegex(Q.RagException, message):
                    Q.ChunkCount(unit, count_threshold=threshold)

    def test_built_without_arguments_refuses_to_process(self):
        chunker = Q.ChunkCount()
        record = Q.LoaderDataStruct("id", ["a.b"])
        with self.assertRaisesRegex(Q.RagException, "no counting pattern"):
            chunker.ProcessSingleDocument(record)
        with self.assertRaisesRegex(Q.RagException, "no counting pattern"):
            chunker.ProcessDocuments([record])

    def test_batch_groups_match_single_calls(self):
        items = records(25)
        chunker = Q.ChunkCount(".", 4, 2)
        sequential = [d for item in items for d in chunker.ProcessSingleDocument(item)]
        self.assertEqual(group_multiset(chunker.ProcessDocuments(items, 3)), group_multiset(sequential))

    def test_failure_inside_the_batch_reaches_python(self):
        chunker = Q.ChunkCount(r"regex:\.|\b", 0, 1)
        with self.assertRaisesRegex(Q.RagException, "matched an empty string"):
            chunker.ProcessDocuments(records(12), 4)


class ContentCleanerTest(unittest.TestCase):
    def test_built_in_patterns(self):
        cleaner = Q.ContentCleaner()
        cases = [("  Olá, mundo!  ", "Ol , mundo"), ("Olá mundo", "Ol  mundo"), ("a\tb\n\nc", "a b c"),
                 ("--Hello--", "Hello"), ("***", ""), (" \n\t ", "")]
        for before, after in cases:
            with self.subTest(name=before):
                self.assertEqual(cleaner.ProcessDocument(Q.RAGDocument({}, before)).page_content, after)

    def test_custom_and_given_patterns(self):
        doc = Q.RAGDocument({"fileIdentifer": "n", "page": 2}, "Olá mundo 42")
        cleaned = Q.ContentCleaner().ProcessDocument(doc, ["mundo"])
        self.assertEqual(cleaned.page_content, "Ol    42")
        self.assertEqual(cleaned.metadata, {"fileIdentifer": "n", "page": 2})
        self.assertEqual(Q.ContentCleaner(["[0-9]+"]).ProcessDocument(doc).page_content, "Olá mundo")

    def test_invalid_patterns_raise(self):
        with self.assertRaisesRegex(Q.RagException, r"^IsRegularPattern: \( error: "):
            Q.ContentCleaner(["("])
        docs = [Q.RAGDocument({}, "text %d" % i) for i in range(16)]
        with self.assertRaisesRegex(Q.RagException, r"^IsRegularPattern: \( error: "):
            Q.ContentCleaner().ProcessDocument(docs[0], ["("])
        # Raised on the worker threads of the batch, carried back to this call.
        with self.assertRaisesRegex(Q.RagException, r"^IsRegularPattern: \( error: "):
            Q.ContentCleaner().ProcessDocuments(docs, ["("])

    def test_batch_keeps_input_order(self):
        docs = [Q.RAGDocument({"i": i}, "  item\t%d!! " % i) for i in range(23)]
        cleaned = Q.ContentCleaner().ProcessDocuments(docs)
        self.assertEqual(texts(cleaned), ["item %d" % i for i in range(23)])
        self.assertEqual([d.metadata["i"] for d in cleaned], list(range(23)))
        self.assertEqual(texts(Q.ContentCleaner().ProcessDocuments(docs, [], 1)), texts(cleaned))
        self.assertEqual(Q.ContentCleaner().ProcessDocuments([]), [])


if __name__ == "__main__":
    unittest.main()
