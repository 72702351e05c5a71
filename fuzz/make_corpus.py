#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets whose seeds are generated
(fuzz/corpus/<target>/seed-*). Hand-written seeds and kept crash inputs
(regression-*) sit beside them and are left alone. Run from anywhere:
    python3 fuzz/make_corpus.py
"""
import glob
import json
import os
import shutil
import zipfile

ROOT = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(ROOT, "..", "tests", "fixtures")


def write(target, name, data):
    folder = os.path.join(ROOT, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def tokenizer_json_seeds():
    vocab = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "hello", "world", "un", "##aff", "##able",
             "caf", "##e", ",", "!", "a", "b", "##b", "你", "好", "the"]
    specials = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                 "normalized": False, "special": True} for i, t in enumerate(vocab[:5])]
    base = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": specials,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                               "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}},
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": {t: i for i, t in enumerate(vocab)}},
    }
    variants = {
        "uncased": {},
        "cased_strip": {"normalizer": {"type": "BertNormalizer", "clean_text": False, "handle_chinese_chars": False,
                                       "strip_accents": True, "lowercase": False}},
        "bert_processing_trunc_pad": {
            "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
            "truncation": {"direction": "Left", "max_length": 6, "strategy": "LongestFirst", "stride": 0},
            "padding": {"strategy": {"Fixed": 8}, "direction": "Left", "pad_to_multiple_of": 4, "pad_id": 0,
                        "pad_type_id": 0, "pad_token": "[PAD]"}},
        "batch_longest": {"padding": {"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": None,
                                      "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"}},
        "only_second": {"truncation": {"direction": "Right", "max_length": 4, "strategy": "OnlySecond"}},
        "bare": {"normalizer": None, "pre_tokenizer": None, "post_processor": None, "added_tokens": None},
        "added_flags": {"added_tokens": specials + [
            {"id": 20, "content": "hello world", "single_word": True, "lstrip": True, "rstrip": True,
             "normalized": True, "special": False},
            {"id": 21, "content": " ", "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": False}]},
        "short_words": {"model": dict(base["model"], max_input_chars_per_word=3)},
    }
    for name, overlay in variants.items():
        write("tokenizer_json_fuzzer", name + ".json", json.dumps(dict(base, **overlay)))
    write("tokenizer_json_fuzzer", "not_object.json", "[1, 2, 3]")
    write("tokenizer_json_fuzzer", "unknown_model.json", json.dumps(dict(base, model={"type": "BPE"})))


def tokenizer_encode_seeds():
    texts = {
        "ascii.txt": "Hello, World! The quick brown fox jumps over the lazy dog.",
        "accents.txt": "Café Ação naïve résumé ÅÉÎÕÜ",
        "cjk.txt": "你好世界 こんにちは 안녕하세요",
        "reserved_tokens.txt": "[CLS] hello [SEP] [MASK][PAD]x[UNK]",
        "lines.txt": "first line\nsecond line is longer than the first\n\nlast",
        "long_word.txt": "a" * 150 + " " + "unaffable" * 20,
        "controls.txt": "tab\there\rcr\x00nul\x7fdel\u200bzw\u00adsoft",
    }
    for name, text in texts.items():
        write("tokenizer_encode_fuzzer", name, text)
    write("tokenizer_encode_fuzzer", "invalid_utf8.bin", b"ok \xff\xfe \xc3 \xe4\xbd \xed\xa0\x80 \xf4\x90\x80\x80 end")


def openai_response_seeds():
    def answer(body, status="200 OK", headers="Content-Type: application/json\r\n"):
        return f"HTTP/1.1 {status}\r\n{headers}Connection: close\r\n\r\n{body}"
    seeds = {
        "ok.http": answer('{"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.5,-1,3e-5,0]}],'
                          '"model":"text-embedding-ada-002","usage":{"prompt_tokens":2,"total_tokens":2}}'),
        "content_length.http": answer('{"data":[{"embedding":[1.5,2]}]}',
                                      headers="Content-Type: application/json\r\nContent-Length: 32\r\n"),
        "chunked.http": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "10\r\n{\"data\":[{\"embed\r\n10\r\nding\":[1,2,3]}]}\r\n0\r\n\r\n",
        "error.http": answer('{"error":{"message":"Incorrect API key provided: sk-fuzz-key",'
                             '"type":"invalid_request_error","code":"invalid_api_key"}}', status="401 Unauthorized"),
        "html.http": answer("<html><body>Bad gateway</body></html>", status="502 Bad Gateway",
                            headers="Content-Type: text/html\r\n"),
        "empty_data.http": answer('{"data":[]}'),
        "strings.http": answer('{"data":[{"embedding":["1","x",null,true]}]}'),
        "not_object.http": answer('[{"embedding":[1]}]'),
        "big_numbers.http": answer('{"data":[{"embedding":[1e308,-1e308,18446744073709551615,'
                                   '-9223372036854775808,1e-320]}]}'),
        "http10_no_headers.http": "HTTP/1.0 200 OK\r\n\r\n{\"data\":[{\"embedding\":[7]}]}",
        "truncated.http": "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"data\":",
    }
    for name, text in seeds.items():
        write("openai_response_fuzzer", name, text)


def ner_label_map_seeds():
    labels = ["O", "B-MISC", "I-MISC", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC", "I-LOC"]
    seeds = {
        "conll.json": json.dumps({str(i): label for i, label in enumerate(labels)}, indent=2),
        "array.json": json.dumps(labels),
        "padded_keys.json": json.dumps({" 0": "O", "+1": "B-MISC", "02": "I-MISC", "3x": "B-PER", "4": "I-PER",
                                        "5": "B-ORG", "6": "I-ORG", "7": "B-LOC", "8": "I-LOC"}),
        "gap.json": json.dumps({str(i): label for i, label in zip([0, 1, 2, 3, 4, 5, 6, 7, 100], labels)}),
        "too_few.json": json.dumps({"0": "O", "1": "B-PER"}),
        "number_value.json": '{"0": 1}',
        "bad_key.json": '{"x": "O"}',
        "huge_key.json": '{"99999999999": "O"}',
        "empty.json": "{}",
        "not_json.json": "label map",
    }
    for name, text in seeds.items():
        write("ner_label_map_fuzzer", name, text)


def loader_file_seeds():
    """The loaders' test fixtures, as they are."""
    for target, pattern in (("pdf_fuzzer", "pdf/*.pdf"), ("docx_archive_fuzzer", "docx/*.docx")):
        for path in sorted(glob.glob(os.path.join(FIXTURES, pattern))):
            with open(path, "rb") as f:
                write(target, os.path.basename(path), f.read())


def docx_xml_seeds():
    """word/document.xml of each DOCX fixture that has one, and a few edge shapes."""
    for path in sorted(glob.glob(os.path.join(FIXTURES, "docx", "*.docx"))):
        try:
            with zipfile.ZipFile(path) as archive:
                xml = archive.read("word/document.xml")
        except (zipfile.BadZipFile, KeyError, zipfile.error, OSError):
            continue
        if len(xml) > 16384:  # a large seed would raise libFuzzer's length limit for every input
            continue
        write("docx_xml_fuzzer", os.path.basename(path)[:-len(".docx")] + ".xml", xml)
    shapes = {
        "doctype_comment_cdata.xml": '<?xml version="1.0"?><!DOCTYPE w [<!ENTITY e "x">]><!-- c --><w:document>'
                                     '<w:body><w:p><w:r><w:t><![CDATA[a<b>]]></w:t></w:r></w:p></w:body></w:document>',
        "entities_attributes.xml": '<w:document xmlns:w="u"><w:body><w:p a="1>/" b=\'2\'><w:r><w:t>&amp;&lt;&#65;&#x42;'
                                   '</w:t><w:t/></w:r></w:p><w:p/></w:body></w:document>',
        "nested_runs.xml": "<w:document><w:body>" + "<w:p><w:r><w:t>x</w:t></w:r></w:p>" * 3 +
                           "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
                           "</w:body></w:document>",
    }
    for name, text in shapes.items():
        write("docx_xml_fuzzer", name, text)


def html_seeds():
    with open(os.path.join(FIXTURES, "web", "simple.html"), "rb") as f:
        write("html_fuzzer", "simple.html", f.read())
    pages = {
        "styles.html": '<html><body style="font-size: 12px"><div style="color:red; font-size:1.5em;">big'
                       '<span style="font-size: 80%">small</span></div><p>plain &amp; &eacute; &#x263A;</p></body></html>',
        "frameset.html": "<html><frameset><frame src=a></frameset></html>",
        "no_markup.html": "just text, no tags",
        "template_comment_script.html": "<body><!-- c --><template><p>hidden</p></template><script>var x = '<p>';"
                                        "</script><style>p{}</style><![CDATA[x]]><table><td>cell</table></body>",
        "unclosed.html": "<body><div><div><p><b><i>deep<p>next" + "<ul><li>item" * 20,
        "whitespace.html": "<body> \t\n <p>\u00a0</p>\r\n</body>",
        # Shapes that nest as the tree builder's modes go: tables, selects,
        # templates, foreign content and misnested formatting.
        "nesting_modes.html": "<body>" + "<table><tr><td><select><option><template><tbody><tr><svg><g><math><mi>"
                              "<b id=1><p><a><div></b></a><nobr><nobr><object><form></form><frameset>" * 3
                              + "<![CDATA[x]]><!--> <!---><?pi><a b='>' c=\"&amp=\">&notit; &#x80;</",
    }
    for name, text in pages.items():
        write("html_fuzzer", name, text)


def chunking_seeds():
    text = ("Retrieval starts with loading. Chunks overlap, so context survives a cut.\n"
            "Café au lait — ação! 你好。 Second line. Third sentence?\n\nLast piece")
    for name, args in {"plain": "20 100", "step_one": "99 100", "negative_overlap": "-5 10",
                       "negative_size": "0 -1", "equal": "7 7", "overlap_above_size": "50 10",
                       "extremes": "-2147483648 2147483647"}.items():
        write("split_text_fuzzer", name + ".txt", args + "\n" + text)
    units = {"literal_word": ("0 2", "Chunks"), "sentence_regex": ("10 1", r"regex:[.!?]"),
             "group_regex": ("5 2", r"regex:(\w+)[.]"), "wrapped_group": ("3 1", r"regex:([.])(\s|$)"),
             "empty_match": ("0 1", "regex:a*"), "bad_regex": ("0 1", "regex:(unclosed"),
             "zero_threshold": ("0 0", "."), "negative_threshold": ("-3 -2", "e"),
             "utf8_unit": ("1 1", "ção")}
    for name, (args, unit) in units.items():
        write("split_count_fuzzer", name + ".txt", args + "\n" + unit + "\n" + text)
    cleaner = {"builtins": ("0 0", [], "  Leading — trailing ¡¡ text !!  "),
               "custom": ("0 2", [r"\d+", r"[aeiou]{2}"], "Room 101 and 2024 queue"),
               "defaults_given": ("2 1", [r"\s+", r"[^\x00-\x7F]+", r"ç"], "ação   e  café"),
               "bad_pattern": ("0 1", ["(?P<x"], "text"),
               "empty_pattern": ("1 1", ["", "x*"], "xx yy xx"),
               "anchors": ("0 2", ["^", r"\b"], "word boundaries everywhere")}
    for name, (counts, patterns, body) in cleaner.items():
        write("content_cleaner_fuzzer", name + ".txt", counts + "\n" + "".join(p + "\n" for p in patterns) + body)


if __name__ == "__main__":
    chunking_seeds()
    loader_file_seeds()
    docx_xml_seeds()
    html_seeds()
    ner_label_map_seeds()
    tokenizer_json_seeds()
    tokenizer_encode_seeds()
    openai_response_seeds()
