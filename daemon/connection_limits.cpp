#include "daemon/connection_limits.h"

#include <limits>

namespace ty {

connection_limits_t::connection_limits_t()
    : client_input_budget_(client_input_limit),
      postd_input_budget_(std::numeric_limits<std::uint64_t>::max()),
      descriptor_reserve_(reserved_descriptors),
      client_admission_([this] { return client_store_slots(); },
                        [this] { return !client_output_over_budget(); }) {}

}  // namespace ty
