/*
 * Pins the exact text of the stream operators and StringRepr methods on loader, keyword, chunk,
 * metadata-extractor and embedding records, byte for byte, trailing spaces and newlines included.
 */
#include <any>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/document_records.h"
#include "core/loader_records.h"

namespace RAGLibrary {
namespace {

template <typename T>
std::string Render(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(TextRenderings, LoaderData) {
  EXPECT_EQ(Render(LoaderDataStruct("doc", {"a", "b"})),
            "FileIdentifier: doc\n  SubGroup: 1\n  TextContent: \na\n  SubGroup: 2\n  TextContent: \nb\n\n");
  EXPECT_EQ(Render(LoaderDataStruct("doc", {})), "FileIdentifier: doc\n\n");
}

TEST(TextRenderings, KeywordStatistics) {
  UpperKeywordData data;
  EXPECT_EQ(Render(data), "Total occurrences: 0\n");
  data.totalOccurences = 2;
  data.keywordDataPerFile["f"] = KeywordData{2, {{0, 5}, {3, 12}}};
  EXPECT_EQ(Render(data),
            "Total occurrences: 2\nIn File: f\n  Occurrences: 2\n  Positions: \n"
            "      [line: 0 offset: 5]\n      [line: 3 offset: 12]\n");
}

TEST(TextRenderings, ChunkDocument) {
  EXPECT_EQ(Document().StringRepr(), "Document(metadata={}, page_content=\"\")");
  // Metadata prints in byte order of its keys: "Zeta", then "fileIdentifer", then "n". Values go
  // through any2str, so an empty std::any shows as None and a long as empty. The 150-byte content
  // is cut to 97 bytes plus "...".
  Document doc({{"fileIdentifer", std::string("report")}, {"Zeta", std::any()}, {"n", 5L}},
               std::string(150, 'x'));
  EXPECT_EQ(doc.StringRepr(), "Document(metadata={\"Zeta\":\"None\",\"fileIdentifer\":\"report\",\"n\":\"\"}, "
                              "page_content=\"" + std::string(97, 'x') + "...\")");
  EXPECT_EQ(Render(doc), doc.StringRepr());
}

TEST(TextRenderings, ExtractorAndEmbeddingDocuments) {
  MetadataExtractor::Document meta({"text"}, {{"a@b.c", "EMAIL"}, {"x", "Y"}});
  EXPECT_EQ(meta.StringRepr(), "Metadata: EMAIL To Chunk: a@b.c\nMetadata: Y To Chunk: x\n");
  EXPECT_EQ(MetadataExtractor::Document().StringRepr(), "");

  // Values follow "[ " and are joined by ", " in default float form, so 1.0f prints as 1 and
  // 0.1234567f rounds to six significant digits.
  EXPECT_EQ(Embedding::Document({}, {}, {0.5f, 1.25f}).StringRepr(), "Embeddings: \n[ 0.5, 1.25] ");
  EXPECT_EQ(Embedding::Document({}, {}, {1.0f}).StringRepr(), "Embeddings: \n[ 1] ");
  EXPECT_EQ(Embedding::Document({}, {{"t", "L"}}, {0.1234567f}).StringRepr(),
            "Metadata: L To Chunk: t\nEmbeddings: \n[ 0.123457] ");
  Embedding::Document from_meta(meta);
  EXPECT_EQ(from_meta.pageContent, meta.pageContent);
  EXPECT_EQ(from_meta.metadata, meta.metadata);
  EXPECT_EQ(from_meta.StringRepr(), meta.StringRepr());
}

}  // namespace
}  // namespace RAGLibrary
