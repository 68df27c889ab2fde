/*
 * One atomic counter starting at 1; acquire loads pair with acq_rel increments, so writes made
 * before a bump are visible.
 */
#include "engine/index_generation.h"

#include <atomic>

namespace tq::engine {
namespace {

std::atomic<uint64_t> g_generation{1};

}  // namespace

uint64_t IndexGeneration() { return g_generation.load(std::memory_order_acquire); }

void BumpIndexGeneration() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace tq::engine
