/*
 * Creates each process-wide input counter on its first call and hands every later caller the same
 * object.
 */
#include "daemon/connection_budget.h"

#include <limits>

namespace ty {

cf_input_budget_t& connection_input_budget() {
    static cf_input_budget_t budget(connection_input_limit);
    return budget;
}

cf_input_budget_t& postd_input_budget() {
    static cf_input_budget_t counter(std::numeric_limits<std::uint64_t>::max());
    return counter;
}

}  // namespace ty
