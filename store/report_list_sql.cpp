/*
 * Completes a list query with its limit as digits in the text; 0 means no limit.
 */
#include "store/report_list_sql.h"

#include "store/sqlite_database.h"

namespace ty::store::report_sql {

std::string limited_report_query(const char* text, std::uint64_t stat_limit) {
    std::string sql = text;
    if (stat_limit != 0) {
        sql += "LIMIT " + sql_integer_text(stat_limit);
    }
    sql += ";";
    return sql;
}

}  // namespace ty::store::report_sql
