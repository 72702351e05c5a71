#pragma once

#include <vector>

#include "core/document_records.h"
#include "core/process_local_shared_mutex.h"
#include "metadata/i_metadata_extractor.h"

namespace MetadataExtractor {

// Abstract base that processes many documents on a pool of worker tasks;
// concrete extractors supply ProcessDocument only.
//
// Thread-safety: ProcessDocument calls of one ProcessDocuments call never
// overlap. Operations that change what ProcessDocument reads (patterns, a
// model) take state_mutex_ exclusively and so wait for every running
// ProcessDocuments call; reading calls made outside ProcessDocuments take no
// lock and must not overlap such a change (from Python the GIL sees to it).
// A process forked while a change was under way refuses the extractor
// (core/process_local_shared_mutex.h); one forked during ProcessDocuments
// calls uses it as any other.
class MetadataExtractor : public IMetadataExtractor {
 public:
  ~MetadataExtractor() override = default;

  Document ProcessDocument(Document doc) override = 0;

  // Processes docs on maxWorkers tasks (1 to 1024, else RagException);
  // results come back in completion order, input order with one worker.
  // A failure of ProcessDocument is rethrown here after every task has
  // ended. The caller's list is never changed.
  std::vector<Document> ProcessDocuments(std::vector<Document> docs, const int& maxWorkers) override;

 protected:
  // Held shared for the whole of each ProcessDocuments call, exclusively by
  // derived operations that replace the state ProcessDocument reads.
  RAGLibrary::ProcessLocalSharedMutex state_mutex_{"The extractor's patterns or model"};
};

}  // namespace MetadataExtractor
