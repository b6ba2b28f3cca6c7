#include "store/sqlite_database.h"

#include <algorithm>
#include <limits>

#include "framework/log.h"
#include "store/sqlite_error.h"

namespace ty::store {

std::string sql_integer_text(std::uint64_t value) {
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return std::to_string(std::min(value, max));
}

std::string max_page_count_statement(std::uint64_t pages) {
    return "PRAGMA max_page_count = " + sql_integer_text(pages) + ";";
}

sqlite_database_t::sqlite_database_t(const std::string& path) {
    // Should anything below throw, the members unwind in reverse order: the statements are
    // finalized before the connection closes.
    connection_.open(path);
    statements_ = std::make_unique<statements_t>(connection_);
    create_schema();
}

sqlite_database_t::~sqlite_database_t() {
    statements_.reset();
    connection_.close();
}

template <typename Statement>
sqlite_statement_t::use_t sqlite_database_t::cached_statement(const std::string& sql) {
    statements_t& statements = *statements_;
    auto found = statements.cache_map.find(sql);
    if (found != statements.cache_map.end()) {
        auto text =
            std::find(statements.cache_recency.begin(), statements.cache_recency.end(), sql);
        statements.cache_recency.splice(statements.cache_recency.begin(), statements.cache_recency,
                                        text);
        return found->second->use();
    }

    // Evict least recently used first, but never a statement someone is still stepping through:
    // finalizing it would pull the statement out from under its user. If all are in use the cache
    // grows for a while and shrinks again on later misses.
    auto candidate = statements.cache_recency.end();
    while (statements.cache_map.size() >= statements.cache_capacity &&
           candidate != statements.cache_recency.begin()) {
        --candidate;
        auto entry = statements.cache_map.find(*candidate);
        if (entry->second->users() == 0) {
            statements.cache_map.erase(entry);
            candidate = statements.cache_recency.erase(candidate);
        }
    }

    // Prepared before it enters the cache, so a text that fails to compile leaves no unprepared
    // statement behind.
    statement_ptr_t statement = std::make_unique<Statement>(connection_);
    statement->prepare(sql);
    sqlite_statement_t* raw = statement.get();
    statements.cache_map.emplace(sql, std::move(statement));
    statements.cache_recency.push_front(sql);
    return raw->use();
}

sqlite_statement_t::use_t sqlite_database_t::select_statement(const std::string& sql) {
    return cached_statement<select_statement_t>(sql);
}

sqlite_statement_t::use_t sqlite_database_t::update_statement(const std::string& sql) {
    return cached_statement<update_statement_t>(sql);
}

bool sqlite_database_t::statement_cached(const std::string& sql) const {
    return statements_->cache_map.count(sql) != 0;
}

std::size_t sqlite_database_t::cached_statements() const {
    return statements_->cache_map.size();
}

void sqlite_database_t::begin_transaction() {
    auto statement = statements_->begin_transaction->use();
    statement->execute();
}

void sqlite_database_t::commit_transaction() {
    auto statement = statements_->commit_transaction->use();
    statement->execute();
}

void sqlite_database_t::rollback_transaction() noexcept {
    try {
        auto statement = statements_->rollback_transaction->use();
        statement->execute();
    } catch (const std::exception& e) {
        // Rolled back already (SQLite ends a transaction itself on some errors) or nothing to
        // roll back; the caller reports the error that led here.
        CF_LOG(cf_log_debug, std::string("Incident database: ROLLBACK: ") + e.what());
    }
}

}  // namespace ty::store
