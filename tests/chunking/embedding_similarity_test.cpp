#include "chunking/embedding_similarity.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rag_exception.h"

namespace {

using Rows = std::vector<std::vector<float>>;

TEST(CentralityOrder, OrdersByInnerProductWithTheSumOfAllRows) {
  struct Case {
    const char* name;
    Rows rows;
    std::vector<std::size_t> want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case kCases[] = {
      {"empty", {}, {}},
      {"one_row", {{0.5f, 0.5f}}, {0}},
      // Sum (3, 1): sums 3, 6, 1.
      {"three_rows", {{1, 0}, {2, 0}, {0, 1}}, {1, 0, 2}},
      // Sum (1, 1, 1): sums 1, 2, 3, 0 (the zero row is least central).
      {"zero_row_last", {{1, 0, 0}, {0, 1, 1}, {1, 1, 1}, {0, 0, 0}}, {2, 1, 0, 3}},
      // Sum (4, 0): sums -4, 4, 4, 4; ties keep their order.
      {"ties_keep_chunk_order", {{-1, 0}, {1, 0}, {1, 0}, {3, 0}}, {3, 1, 2, 0}},
      // Sum (0, 0): every sum is 0, and the order is the chunk order.
      {"opposites", {{1, 0}, {-1, 0}}, {0, 1}},
      // A NaN row makes every sum NaN: nothing to order by, chunk order stays.
      {"nan_row", {{1, 0}, {nan, 0}, {0, 1}}, {0, 1, 2}},
      // Products that overflow: rows 0 and 1 sum inf + -inf = NaN, row 2 sums 1; NaN goes last.
      {"nan_sums_last", {{3e38f, 0}, {-3e38f, 0}, {0, 1}}, {2, 0, 1}},
      // Unit rows, sum (1.6, 1.8): sums 1.6, 2.4, 1.8 (sums of cosine similarities).
      {"unit_rows", {{1, 0}, {0.6f, 0.8f}, {0, 1}}, {1, 2, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Chunk::CentralityOrder(c.rows), c.want);
  }
}

TEST(CentralityOrder, RefusesRowsOfDifferentLengths) {
  const Rows kBad[] = {{{1, 0}, {1}}, {{1}, {1, 0}}, {{1, 0}, {1, 0}, {}}};
  for (const Rows& rows : kBad) {
    EXPECT_THROW(Chunk::CentralityOrder(rows), RAGLibrary::RagException);
  }
}

TEST(CosineSimilarity, MatchesHandComputedValues) {
  struct Case {
    const char* name;
    std::vector<float> query, chunk;
    float want;
  };
  const Case kCases[] = {
      {"same", {1, 0}, {1, 0}, 1.0f},
      {"scaled", {2, 0}, {0.5f, 0}, 1.0f},
      {"orthogonal", {1, 0}, {0, 1}, 0.0f},
      {"opposite", {1, 0}, {-3, 0}, -1.0f},
      {"three_four", {3, 4}, {4, 3}, 24.0f / 25.0f},
      {"three_dims", {1, 2, 2}, {2, 0, 1}, 4.0f / (3.0f * std::sqrt(5.0f))},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(Chunk::CosineSimilarity(c.query, c.chunk), c.want, 1e-6f);
  }
}

TEST(CosineSimilarity, ZeroOrEmptyVectorsGiveNaN) {
  const std::vector<float> zero = {0, 0};
  const std::vector<float> one = {1, 0};
  EXPECT_TRUE(std::isnan(Chunk::CosineSimilarity(zero, one)));
  EXPECT_TRUE(std::isnan(Chunk::CosineSimilarity(one, zero)));
  EXPECT_TRUE(std::isnan(Chunk::CosineSimilarity({}, {})));
}

TEST(CosineSimilarity, RefusesVectorsOfDifferentLengths) {
  try {
    Chunk::CosineSimilarity({1, 0, 0}, {1, 0});
    FAIL() << "no exception";
  } catch (const RAGLibrary::RagException& e) {
    EXPECT_EQ(std::string(e.what()), "Cosine similarity: the query embedding has 3 values, the chunk embedding 2");
  }
}

}  // namespace
