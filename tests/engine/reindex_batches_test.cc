/*
 * Exercises BatchPipeline, which takes submitted batches of scanned files and returns them through
 * Next with a slot filled per file. The fixture scans section "s" with collectReindexFiles and
 * cuts the list into FileBatch objects; each test submits them all and drains Next until it
 * returns null, checking order, per-file outcomes and the in-flight counters, for each database
 * the fixture is instantiated for.
 */
#include "engine/internal/reindex_batches.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/config.h"
#include "index_fixture.h"

namespace tq::engine::internal {
namespace {

using testing_index::IndexFixture;

class BatchPipelineTest : public IndexFixture {
 protected:
  // The scanned files of section "s", in batches of `size`.
  std::vector<std::unique_ptr<FileBatch>> Batches(size_t size) {
    Result<std::vector<reindexFileItem>> files =
        collectReindexFiles(*GetConfig(), DB(), {"s"}, nullptr);
    EXPECT_TRUE(files.ok()) << files.status().message();
    std::vector<std::unique_ptr<FileBatch>> out;
    // i steps by size and the end is clamped with min, so 60 files at size 7 give eight batches of
    // 7 and a last one of 4, nine in all.
    for (size_t i = 0; files.ok() && i < files->size(); i += size) {
      auto b = std::make_unique<FileBatch>();
      b->items.assign(files->begin() + static_cast<std::ptrdiff_t>(i),
                      files->begin() + static_cast<std::ptrdiff_t>(std::min(files->size(), i + size)));
      out.push_back(std::move(b));
    }
    return out;
  }
};

// Whatever the number of workers, the batches come back in the order they
// went in, each slot holding the outcome of its own file.
TEST_P(BatchPipelineTest, GivesBatchesBackInOrderWithEachFilesOutcome) {
  for (int i = 0; i < 60; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "s/f%02d.md", i);
    // Files 3, 10, 17 and so on hold a lone 0xFF byte, which is not valid UTF-8, so their reads
    // are expected to fail with kInvalidArgument and leave no parsed file.
    if (i % 7 == 3) {
      Write(name, std::string("bad\xFF", 4));
    } else {
      Write(name, "# Title " + std::to_string(i));
    }
  }
  // Each worker count gets fresh batches and a fresh pipeline, since Submit takes ownership of the
  // batches.
  for (int workers : {0, 1, 4}) {
    std::vector<std::unique_ptr<FileBatch>> batches = Batches(7);
    ASSERT_EQ(batches.size(), 9u);
    BatchPipeline pipeline(DB(), workers);
    EXPECT_EQ(pipeline.Workers(), workers);
    for (auto& b : batches) pipeline.Submit(std::move(b));
    EXPECT_EQ(pipeline.InFlight(), 9u);
    int n = 0;
    // n counts files across batches, so names f00 to f59 match only if Next returns batches in the
    // order they were submitted.
    while (std::unique_ptr<FileBatch> b = pipeline.Next()) {
      ASSERT_FALSE(b->failure) << workers;
      ASSERT_EQ(b->slots.size(), b->items.size()) << workers;
      for (size_t k = 0; k < b->slots.size(); ++k, ++n) {
        const Slot& slot = b->slots[k];
        char name[32];
        std::snprintf(name, sizeof name, "f%02d.md", n);
        ASSERT_EQ(slot.item, &b->items[k]) << workers << " " << n;
        EXPECT_EQ(slot.item->RelPath, name) << workers;
        if (n % 7 == 3) {
          EXPECT_EQ(slot.read.code(), Code::kInvalidArgument) << workers << " " << name;
          EXPECT_FALSE(slot.file.has_value()) << workers << " " << name;
        } else {
          ASSERT_TRUE(slot.read.ok()) << workers << " " << name;
          ASSERT_TRUE(slot.file.has_value()) << workers << " " << name;
          EXPECT_EQ(slot.file->title, "Title " + std::to_string(n)) << workers;
          EXPECT_TRUE(slot.lookup.known) << workers << " " << name;
        }
      }
    }
    EXPECT_EQ(n, 60) << workers;
    EXPECT_EQ(pipeline.InFlight(), 0u) << workers;
    EXPECT_EQ(pipeline.BytesInFlight(), 0) << workers;
  }
}

// A pipeline left with batches still queued stops without waiting for them.
TEST_P(BatchPipelineTest, StopsWithBatchesLeft) {
  for (int i = 0; i < 30; ++i) Write("s/f" + std::to_string(i) + ".md", "# T");
  std::vector<std::unique_ptr<FileBatch>> batches = Batches(5);
  {
    BatchPipeline pipeline(DB(), 2);
    for (auto& b : batches) pipeline.Submit(std::move(b));
    // Only the first of six batches is taken; the test passes if leaving the scope does not hang
    // on the five left.
    std::unique_ptr<FileBatch> first = pipeline.Next();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->slots.size(), 5u);
  }  // joins here
}

TQ_INSTANTIATE_DB_TESTS(BatchPipelineTest);

}  // namespace
}  // namespace tq::engine::internal
