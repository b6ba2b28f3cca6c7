#pragma once

// Looks into an SQLite file with SQLite itself, beside the code under test, and damages files
// for tests of broken input.

#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

// A second, plain connection to a database file. Every row is returned as texts; NULL reads
// as "NULL".
class sqlite_probe_t {
public:
    explicit sqlite_probe_t(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            std::string message = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw std::runtime_error("probe open: " + message);
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    ~sqlite_probe_t() { sqlite3_close(db_); }
    sqlite_probe_t(const sqlite_probe_t&) = delete;
    sqlite_probe_t& operator=(const sqlite_probe_t&) = delete;

    using row_t = std::vector<std::string>;

    std::vector<row_t> rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error("probe prepare: " + std::string(sqlite3_errmsg(db_)) + " in " +
                                     sql);
        std::vector<row_t> result;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            row_t row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const unsigned char* text = sqlite3_column_text(stmt, i);
                row.push_back(text ? std::string(reinterpret_cast<const char*>(text),
                                                 sqlite3_column_bytes(stmt, i))
                                   : "NULL");
            }
            result.push_back(row);
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE)
            throw std::runtime_error("probe step: " + std::string(sqlite3_errmsg(db_)));
        return result;
    }

    // The first column of every row.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> result;
        for (const auto& row : rows(sql))
            result.push_back(row.at(0));
        return result;
    }

    std::string value(const std::string& sql) {
        auto result = rows(sql);
        if (result.empty())
            throw std::runtime_error("probe: no row for " + sql);
        return result.at(0).at(0);
    }

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : "";
            sqlite3_free(error);
            throw std::runtime_error("probe exec: " + message + " in " + sql);
        }
    }

    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites length bytes at offset with the byte value.
inline void smear_file(const std::string& path, std::size_t offset, std::size_t length,
                       char value) {
    std::string bytes = read_file(path);
    if (offset + length > bytes.size())
        throw std::runtime_error("smear_file: file too short");
    bytes.replace(offset, length, length, value);
    write_file(path, bytes);
}

}  // namespace test
