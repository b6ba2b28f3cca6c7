#include "store/repack_room.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "store/sqlite_database.h"
#include "support/event_store_support.h"
#include "support/faulty_vfs.h"
#include "support/recording_log.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace {

using ty::store::file_system_room_t;

constexpr std::uint64_t page = 512;
constexpr std::uint64_t limit_pages = 12800;
constexpr std::uint64_t megabyte = 1000 * 1000;

// A repack of a file down to the smallest limit of 512-byte pages copies and journals about
// 6.6 MB; before it, deletions journal what the file holds above the limit.
TEST(repack_room_test, both_file_systems_need_room_and_one_needs_the_sum) {
    struct case_t {
        const char* name;
        std::uint64_t used_pages;
        bool one_file_system;
        std::uint64_t beside_file;  // bytes available
        std::uint64_t in_temp;
        bool fits;
    };
    const case_t cases[] = {
        {"room for the journal and the copy", limit_pages, false, 7 * megabyte, 7 * megabyte, true},
        {"no room for the journal", limit_pages, false, 6 * megabyte, 100 * megabyte, false},
        {"no room for the copy", limit_pages, false, 100 * megabyte, 6 * megabyte, false},
        {"one file system, room for one of them", limit_pages, true, 10 * megabyte, 0, false},
        {"one file system, room for both", limit_pages, true, 14 * megabyte, 0, true},
        {"less in use than the limit", limit_pages / 2, false, 4 * megabyte, 4 * megabyte, true},
        {"four times the limit in use, room for the copy", 4 * limit_pages, false, 7 * megabyte,
         7 * megabyte, false},
        {"four times the limit in use, room for the deletions", 4 * limit_pages, false,
         21 * megabyte, 7 * megabyte, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        const ty::store::room_probe_t probe = [&](const std::string& path) {
            asked.push_back(path);
            file_system_room_t room;
            room.device = path == "/store/events.db" || c.one_file_system ? 1 : 2;
            room.available_bytes = room.device == 1 ? c.beside_file : c.in_temp;
            return room;
        };
        const auto room = ty::store::repack_room(c.used_pages, limit_pages, page);
        EXPECT_EQ(ty::store::has_repack_room("/store/events.db", "/tmp", room, probe), c.fits);
        EXPECT_EQ(asked, (std::vector<std::string>{"/store/events.db", "/tmp"}));
    }
    // SQLite cannot make the copy without a temporary folder.
    const auto room = ty::store::repack_room(limit_pages, limit_pages, page);
    EXPECT_FALSE(ty::store::has_repack_room("/store/events.db", "", room, [](const std::string&) {
        return file_system_room_t{1, std::uint64_t{1} << 50};
    }));
}

// Points SQLite's temporary files at a folder while it lives.
class temp_directory_t {
public:
    explicit temp_directory_t(const std::string& path) {
        boost::filesystem::create_directories(path);
        sqlite3_temp_directory = sqlite3_mprintf("%s", path.c_str());
    }
    ~temp_directory_t() {
        sqlite3_free(sqlite3_temp_directory);
        sqlite3_temp_directory = nullptr;
    }
    temp_directory_t(const temp_directory_t&) = delete;
    temp_directory_t& operator=(const temp_directory_t&) = delete;
};

// On a real file system: a repack that failed for lack of room is done with no more room than
// the check asks for, whether its copy goes to another file system or to the same one.
TEST(repack_room_test, the_room_asked_for_is_enough_for_the_repack) {
    if (sqlite3_temp_directory != nullptr) {
        GTEST_SKIP() << "SQLite's temporary folder is set already";
    }
    for (const bool copy_beside_file : {false, true}) {
        SCOPED_TRACE(copy_beside_file ? "copy on the same file system" : "copy elsewhere");
        const auto log = test::recording_log_t::install();
        test::temp_dir_t mount_point;
        test::small_disk_t disk(mount_point.path().string(), "40m");
        if (!disk.mounted()) {
            GTEST_SKIP() << "cannot simulate a full disk (" << disk.error() << ")";
        }
        std::unique_ptr<temp_directory_t> temp;
        if (copy_beside_file) {
            temp = std::make_unique<temp_directory_t>(mount_point / "tmp");
        }
        const auto file = mount_point / "events.db";
        test::small_page_file_of_mails(file);
        test::faulty_vfs_t vfs;
        ty::store::sqlite_database_t db(file);
        vfs.fail(test::faulty_vfs_t::write, SQLITE_OPEN_TEMP_DB, SQLITE_FULL, ENOSPC);
        db.set_size_limit(0);
        vfs.heal();
        ASSERT_TRUE(db.repack_pending());

        // The disk full, then given back in small steps until the check finds room.
        const std::string filler = disk.fill();
        std::uint64_t room = 0;
        while (!db.repack_fits(ty::store::probe_room)) {
            ASSERT_LT(room, 40u * 1000 * 1000) << "the check never found room";
            room += 16384;
            disk.leave_free(filler, room);
        }
        ASSERT_GT(room, 0u);
        // Not much more than needed: with three quarters of it the repack fails.
        disk.leave_free(filler, room / 4 * 3);
        EXPECT_TRUE(db.set_size_limit(0).empty());
        EXPECT_TRUE(db.repack_pending());

        disk.leave_free(filler, room);
        EXPECT_TRUE(db.set_size_limit(0).empty());
        EXPECT_FALSE(db.repack_pending());
        EXPECT_FALSE(db.size_limit_pending());
        EXPECT_LE(db.select_statement("PRAGMA page_count;")->scalar<std::uint64_t>(), limit_pages);
        // Two failures, one Warning; then the limit is in force.
        EXPECT_EQ(log->starting_with("Incident database: Cannot repack database file: ").size(),
                  2u);
        EXPECT_EQ(log->texts(cf_log_warning).size(), 2u);
        EXPECT_TRUE(
            log->contains(cf_log_info, "Incident database: Size limit of 12800 pages is in force"));
    }
}

}  // namespace
