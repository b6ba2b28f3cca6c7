#pragma once

#include <cstdint>

#include "framework/input_budget.h"

namespace ty {

// Partial frames and held-back input of all client connections together. One
// connection may receive a frame of the largest size; a crowd of connections that each announce
// one and send it slowly, or never, may not hold memory without bound: over this cap the
// connection holding the most is closed.
constexpr std::uint64_t connection_input_limit = 0x10000000;

// The process-wide budget over connection_input_limit. Event-loop thread only.
cf_input_budget_t& connection_input_budget();

// Counts the read buffers of all PostD connections together. It never closes one: PostD is held
// back instead, against postd_tie_t::max_queued_insert_bytes. Event-loop thread only.
cf_input_budget_t& postd_input_budget();

}  // namespace ty
