/*
 * Turns an event filter into the text of one SELECT on the event table and binds the values that
 * the text leaves open. Numbers and flags go into the text as literals, while event types become
 * parameters, so filters that differ only in which types they name, not in how many, give the same
 * text. Building and binding both take their list from query_types, which keeps the placeholders
 * and the bound values equal in number and order. The same unchanged filter must therefore be
 * given to make_event_query and then to bind_event_types, on the statement made from that text.
 */
#include <algorithm>
#include <vector>

#include "event.pb.h"
#include "store/sqlite_database.h"
#include "tallyd_client_ipc.pb.h"

namespace ty::store {

namespace {

// A filter may repeat a type any number of times; past a few the repeats are dropped, which keeps
// the meaning and keeps the parameter count far below what SQLite accepts in one statement.
const std::size_t max_listed_types = 100;

std::vector<int> query_types(const ty::EventFilter& filter) {
    std::vector<int> types(filter.types().begin(), filter.types().end());
    // Up to 100 entries pass through as they are, repeats included; from 101 on, the first of each
    // value stays, in filter order.
    if (types.size() > max_listed_types) {
        std::vector<int> distinct;
        for (int type : types) {
            if (std::find(distinct.begin(), distinct.end(), type) == distinct.end()) {
                distinct.push_back(type);
            }
        }
        types.swap(distinct);
    }
    return types;
}

}  // namespace

std::string make_event_query(const ty::EventFilter& filter, std::uint64_t limit,
                             std::uint64_t event_id_lt) {
    std::string sql =
        "SELECT event_id, event_type, timestamp, is_incident, is_accepted FROM event ";
    bool first_clause = true;
    auto add_clause = [&](const std::string& clause) {
        // A clause has to end with a space, because the next keyword is appended directly to it.
        sql += first_clause ? "WHERE " : "AND ";
        sql += clause;
        first_clause = false;
    };
    if (event_id_lt != 0) {
        add_clause("event_id < " + sql_integer_text(event_id_lt) + " ");
    }
    if (filter.has_is_incident()) {
        add_clause(std::string("is_incident = ") + (filter.is_incident() ? "1" : "0") + " ");
    }
    if (filter.has_is_accepted()) {
        add_clause(std::string("is_accepted = ") + (filter.is_accepted() ? "1" : "0") + " ");
    }
    if (filter.has_from_timestamp()) {
        add_clause("timestamp >= " + sql_integer_text(filter.from_timestamp()) + " ");
    }
    if (filter.has_to_timestamp()) {
        add_clause("timestamp <= " + sql_integer_text(filter.to_timestamp()) + " ");
    }
    std::vector<int> types = query_types(filter);
    if (!types.empty()) {
        // Three types give "event_type in (?, ?, ?) "; an empty list adds no clause, so events of
        // any type match.
        std::string clause = "event_type in (?";
        for (std::size_t i = 1; i < types.size(); ++i) {
            clause += ", ?";
        }
        add_clause(clause + ") ");
    }
    sql += "ORDER BY event_id DESC ";
    if (limit != 0) {
        sql += "LIMIT " + sql_integer_text(limit) + " ";
    }
    sql += ";";
    return sql;
}

void sqlite_database_t::bind_event_types(sqlite_statement_t& statement,
                                         const ty::EventFilter& filter) {
    std::vector<int> types = query_types(filter);
    for (std::size_t i = 0; i < types.size(); ++i) {
        statement.bind(static_cast<int>(i + 1), std::int64_t{types[i]});
    }
}

}  // namespace ty::store
