/*
 * Checks that platform::PdfDocument opens only readable PDFs, bounds its page and character
 * indexes, and extracts page text in the same reading order as the pdftotext tool. PageTexts
 * drives every text comparison: it loads a fixture, loads each page and its text page, gathers the
 * code points through Characters, and encodes them with Utf8. Placeholder strings mark a document
 * or page that fails to load, so a failed load shows up as a readable mismatch. The last test has
 * eight threads take and release library users while reading the same file.
 */
#include "platform/pdf_document.h"

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string kFixtures = QUILLMARK_SOURCE_DIR "/tests/fixtures/pdf/";

std::u32string Characters(const platform::PdfTextPage& text) {
  std::u32string out;
  for (int i = 0; i < text.CountChars(); ++i) out.push_back(text.GetUnicode(i));
  return out;
}

// Encodes each code point by its range: U+00E9 is below 0x800 and becomes the two bytes 0xC3 0xA9,
// while U+1D400 is 0x10000 or above and takes four bytes.
std::string Utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::vector<std::string> PageTexts(const std::string& file) {
  std::unique_ptr<platform::PdfDocument> document = platform::PdfDocument::Load(file);
  // A document that does not load yields one placeholder page, so a comparison with real page
  // texts fails visibly instead of matching an empty list.
  if (!document) return {"<cannot open>"};
  std::vector<std::string> pages;
  for (int i = 0; i < document->PageCount(); ++i) {
    std::unique_ptr<platform::PdfPage> page = document->LoadPage(i);
    std::unique_ptr<platform::PdfTextPage> text = page ? page->LoadTextPage() : nullptr;
    // A page or text page that fails to load still adds an entry, which keeps the index in pages
    // equal to the page index.
    pages.push_back(text ? Utf8(Characters(*text)) : "<no page>");
  }
  return pages;
}

// pdftotext in its default mode (reading order) for one page.
std::string PdftotextPage(const std::string& file, int page_number) {
  // pdftotext counts pages from 1, so -f and -l with the same number select one page; -q silences
  // its messages and - sends the text to standard output.
  std::string command = "pdftotext -q -f " + std::to_string(page_number) + " -l " + std::to_string(page_number) +
                        " '" + file + "' -";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  return out;
}

TEST(PdfDocument, UnreadableFilesDoNotOpen) {
  // The empty name makes the path the fixtures folder itself, which must not open either.
  for (const char* name : {"encrypted.pdf", "corrupt.pdf", "truncated.pdf", "not_a_pdf.pdf", "missing.pdf", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(platform::PdfDocument::Load(kFixtures + name), nullptr);
  }
}

TEST(PdfDocument, PageTextMatchesPdftotextReadingOrder) {
  for (const char* name : {"ten_pages.pdf", "two_columns.pdf", "image_page.pdf", "non_bmp.pdf"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> pages = PageTexts(kFixtures + name);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE(i);
      // pdftotext ends every page with a form feed; the page text has none.
      EXPECT_EQ(pages[i] + "\f", PdftotextPage(kFixtures + name, static_cast<int>(i) + 1));
    }
  }
}

TEST(PdfDocument, ReadingOrderKeepsColumnsApartWithoutPadding) {
  std::vector<std::string> pages = PageTexts(kFixtures + "two_columns.pdf");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0],
            "Two Column Heading\nLeft column opens\nthe first argument\nand ends it here.\n\n"
            "Right column holds\nthe second argument\nin three lines.\n\n");
}

TEST(PdfDocument, PagesAndCharacters) {
  std::vector<std::string> ten = PageTexts(kFixtures + "ten_pages.pdf");
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[0].rfind("Page 1 of ten.\nKeyword quill appears once here.\n", 0), 0u);
  EXPECT_EQ(ten[9].rfind("Page 10 of ten.\n", 0), 0u);

  EXPECT_EQ(PageTexts(kFixtures + "image_page.pdf"),
            (std::vector<std::string>{"Before the picture.\n\n", "", "After the picture.\n\n"}));
  EXPECT_TRUE(PageTexts(kFixtures + "zero_pages.pdf").empty());
}

TEST(PdfDocument, CharactersOutsideTheBasicPlaneAreOneValueEach) {
  std::unique_ptr<platform::PdfDocument> document = platform::PdfDocument::Load(kFixtures + "non_bmp.pdf");
  ASSERT_NE(document, nullptr);
  std::unique_ptr<platform::PdfTextPage> text = document->LoadPage(0)->LoadTextPage();
  ASSERT_NE(text, nullptr);
  // Characters stores one char32_t for each code point, so U+1D400 and U+1F600 are single
  // elements, not surrogate pairs.
  EXPECT_EQ(Characters(*text), U"caf\u00e9\n\U0001D400\U0001F600\n\n");
}

TEST(PdfDocument, OutOfRangeIndexes) {
  std::unique_ptr<platform::PdfDocument> document = platform::PdfDocument::Load(kFixtures + "image_page.pdf");
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(document->PageCount(), 3);
  EXPECT_EQ(document->LoadPage(-1), nullptr);
  EXPECT_EQ(document->LoadPage(3), nullptr);
  std::unique_ptr<platform::PdfTextPage> text = document->LoadPage(0)->LoadTextPage();
  // Indexes below 0 or at CountChars() return 0 rather than failing.
  EXPECT_EQ(text->GetUnicode(-1), 0u);
  EXPECT_EQ(text->GetUnicode(text->CountChars()), 0u);

  // The page tree counts three pages but holds one.
  std::unique_ptr<platform::PdfDocument> short_tree = platform::PdfDocument::Load(kFixtures + "missing_pages.pdf");
  ASSERT_NE(short_tree, nullptr);
  EXPECT_EQ(short_tree->PageCount(), 3);
  EXPECT_NE(short_tree->LoadPage(0), nullptr);
  // LoadPage returns null for a page the tree counts but does not hold.
  EXPECT_EQ(short_tree->LoadPage(1), nullptr);

  std::unique_ptr<platform::PdfDocument> empty = platform::PdfDocument::Load(kFixtures + "zero_pages.pdf");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->PageCount(), 0);
  EXPECT_EQ(empty->LoadPage(0), nullptr);
}

TEST(PdfDocument, PageOutlivesItsDocumentObject) {
  std::unique_ptr<platform::PdfDocument> document = platform::PdfDocument::Load(kFixtures + "ten_pages.pdf");
  std::unique_ptr<platform::PdfPage> page = document->LoadPage(4);
  // LoadPage(4) is the fifth page; after the reset the page must still read its text.
  document.reset();
  EXPECT_EQ(Utf8(Characters(*page->LoadTextPage())).rfind("Page 5 of ten.", 0), 0u);
}

TEST(PdfLibrary, CountedUsersOnManyThreadsReadTheSameText) {
  const std::vector<std::string> expected = PageTexts(kFixtures + "ten_pages.pdf");
  // An unmatched release is ignored rather than taking the library from the
  // users below.
  platform::ReleasePdfLibrary();
  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      platform::InitPdfLibrary();
      // After the loop, seen[t] keeps only the text from the last of the five rounds.
      for (int round = 0; round < 5; ++round) seen[t] = PageTexts(kFixtures + "ten_pages.pdf");
      // Half the threads leave early; the others go on reading.
      platform::ReleasePdfLibrary();
      // Even-numbered threads keep their in-loop result; odd-numbered ones overwrite it with a
      // read done after their own release.
      if (t % 2 == 0) return;
      seen[t] = PageTexts(kFixtures + "ten_pages.pdf");
    });
  }
  for (std::thread& thread : threads) thread.join();
  // All eight threads, whichever path they took, must match the single-threaded text.
  for (const std::vector<std::string>& pages : seen) EXPECT_EQ(pages, expected);
}

}  // namespace
