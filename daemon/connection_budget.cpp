#include "daemon/connection_budget.h"

namespace ty {

cf_input_budget_t& connection_input_budget() {
    static cf_input_budget_t budget(connection_input_limit);
    return budget;
}

}  // namespace ty
