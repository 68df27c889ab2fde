// The generation of the document index: one process-wide counter, bumped
// after every committed write to the documents, their full-text rows or the
// directories (reindex batches, index updates, purges, directory settings).
// Caches of what is read from the index (search totals, listings) keep it
// beside each entry and count an entry as current while it is unchanged.
// The server owns the index: writes by another process are not seen.
// Safe from any thread.
#pragma once

#include <cstdint>

namespace tq::engine {

// The current generation; starts at 1 and only grows.
uint64_t IndexGeneration();

// Moves to a new generation. Call after the write has committed, so that
// nothing read before it can be stored under the new generation.
void BumpIndexGeneration();

}  // namespace tq::engine
