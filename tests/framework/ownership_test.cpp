/*
 * Runs the ownership functions on real files in a temporary directory and checks three things: the
 * owner that lstat reports, the debug records in a recording log, and the text and code of the
 * exceptions. The base fixture resolves the user and installs the log, and the derived one first
 * insists on root, so refusals can be tested without root while real changes of owner cannot.
 * Files start out belonging to the test process, which is how an untouched entry is told from one
 * that was handed over. One test walks the tree in a forked child, and another walks it while a
 * second thread renames entries.
 */
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "framework/error.h"
#include "framework/log.h"
#include "framework/ownership.h"
#include "framework/path_text.h"
#include "framework/user.h"
#include "local_user.pb.h"
#include "support/files.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace fs = boost::filesystem;

namespace {

// Uid and gid are compared together, so an entry where only one of the two changed counts as
// different from both the creator and the user.
struct owner_t {
    uid_t uid;
    gid_t gid;
    bool operator==(const owner_t& other) const { return uid == other.uid && gid == other.gid; }
    bool operator!=(const owner_t& other) const { return !(*this == other); }
};

// Lets a failed EXPECT_EQ on owners print them as "uid:gid".
std::ostream& operator<<(std::ostream& out, const owner_t& owner) {
    return out << owner.uid << ":" << owner.gid;
}

// The owner of the entry itself, never of what a link names.
owner_t owner_of(const fs::path& path) {
    // lstat describes a symbolic link itself. With stat, a link would show its target's owner, and
    // the checks that links stay untouched would prove nothing.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        throw std::runtime_error("lstat " + path.string());
    return {status.st_uid, status.st_gid};
}

std::string taken(const fs::path& path) {
    return "Ownership taken: " + cf_path_text(path);
}

// Takes a copy, so the caller's list keeps its order. Tests sort both sides because the order in
// which a directory lists its entries is not fixed.
std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The user that files are handed to is "nobody".
class ownership_test : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp at once, leaving log_ null. That does no harm, because the
    // body of a skipped test is not run.
    void SetUp() override {
        ov::LocalUser local;
        local.set_name("nobody");
        try {
            user_ = cf_resolve_user(local);
        } catch (const std::exception& e) {
            GTEST_SKIP() << "no user \"nobody\": " << e.what();
        }
        // The log is cleared so that checks for an empty log or an exact list count only what the
        // test body causes.
        log_ = test::recording_log_t::install();
        log_->clear();
    }

    // The gid is there without a further lookup because user_ was resolved by name, which fills in
    // both ids.
    owner_t user_owner() const { return {user_.uid, user_.gid}; }

    test::temp_dir_t dir_;
    cf_user_t user_;
    std::shared_ptr<test::recording_log_t> log_;
    // Owner of everything the test creates, and so of whatever take_ownership must not touch.
    const owner_t creator_{::geteuid(), ::getegid()};
};

// Changing owners needs root.
class ownership_change_test : public ownership_test {
protected:
    // The base SetUp must stay the last call: a skip inside it returns only from the base method,
    // and anything after it here would still run.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "changing the owner of files needs root; skipped";
        ownership_test::SetUp();
    }
};

// One link sits directly in the top and one in a subdirectory, so links are checked at both
// depths, once naming a file and once a directory.
TEST_F(ownership_change_test, tree_is_given_to_the_user_but_links_and_what_they_name_are_not) {
    const fs::path top = dir_.path() / "top";
    const fs::path outside = dir_.path() / "outside";
    fs::create_directories(top / "sub");
    fs::create_directories(outside / "inner");
    test::write_file(top / "a.txt", "x");
    test::write_file(top / "sub" / "b.txt", "x");
    test::write_file(outside / "target.txt", "x");
    test::write_file(outside / "inner" / "c.txt", "x");
    fs::create_symlink(outside / "target.txt", top / "file-link");
    fs::create_symlink(outside / "inner", top / "sub" / "dir-link");
    // A pipe is neither a regular file nor a directory. Nobody writes to this one, so a walk that
    // opened it for reading in blocking mode would hang here.
    ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);

    take_ownership(user_, top);

    for (const fs::path& path : {top, top / "a.txt", top / "sub", top / "sub" / "b.txt"})
        EXPECT_EQ(owner_of(path), user_owner()) << path;
    for (const fs::path& path :
         {top / "file-link", top / "sub" / "dir-link", top / "pipe", outside,
          outside / "target.txt", outside / "inner", outside / "inner" / "c.txt"})
        EXPECT_EQ(owner_of(path), creator_) << path;

    // Four entries change owner, so exactly four records are expected. A record for a link, for
    // the pipe or for anything outside would make the lists differ.
    EXPECT_EQ(sorted(log_->texts(cf_log_debug)),
              sorted({taken(top / "a.txt"), taken(top / "sub"), taken(top / "sub" / "b.txt"),
                      taken(top)}));
    // The top comes last, after everything below it.
    EXPECT_EQ(log_->texts(cf_log_debug).back(), taken(top));

    // On a second walk the entries already have the right owner, so nothing may be logged. The
    // message calls front() on the records, which is sound because it is evaluated only when the
    // check fails, that is, when there is at least one.
    log_->clear();
    take_ownership(user_, top);
    EXPECT_TRUE(log_->records().empty()) << log_->records().front().text;
}

// The second top is a link to a real directory: it must be refused as well, so the top itself is
// not followed. Root is not needed, since the refusal has to come before any owner is changed.
TEST_F(ownership_test, top_that_is_not_a_directory_is_refused) {
    const fs::path file = dir_.path() / "file";
    const fs::path real_dir = dir_.path() / "real";
    const fs::path dir_link = dir_.path() / "dir-link";
    test::write_file(file, "x");
    fs::create_directory(real_dir);
    fs::create_symlink(real_dir, dir_link);

    for (const fs::path& top : {file, dir_link}) {
        SCOPED_TRACE(top.string());
        try {
            take_ownership(user_, top);
            ADD_FAILURE() << "taken";
        } catch (const fs::filesystem_error& e) {
            const std::string what = e.what();
            // rfind with position 0 can match only at the very start, so a result of 0 means
            // "begins with" and anything else gives npos. The other message checks in these tests
            // use the same idiom.
            EXPECT_EQ(what.rfind("take_ownership: Not a directory [ov.Error:25]", 0), 0u) << what;
            EXPECT_NE(what.find(cf_path_text(top)), std::string::npos) << what;
            EXPECT_EQ(cf_exception_error_code_value(e), ov::EC_NOT_A_DIRECTORY);
        }
    }
    EXPECT_EQ(owner_of(file), creator_);
    EXPECT_EQ(owner_of(real_dir), creator_);
    EXPECT_TRUE(log_->records().empty());
}

// The failure must carry the path in path1() as well as the mapped error code, so that callers can
// tell a missing top from one that is not a directory.
TEST_F(ownership_test, missing_top_is_an_lstat_error) {
    const fs::path missing = dir_.path() / "missing";
    try {
        take_ownership(user_, missing);
        ADD_FAILURE() << "taken";
    } catch (const fs::filesystem_error& e) {
        // Only the beginning is compared, up to the system's error text; what follows it in the
        // message is left open.
        EXPECT_EQ(std::string(e.what()).rfind("lstat: No such file or directory", 0), 0u)
            << e.what();
        EXPECT_EQ(e.path1(), missing);
        EXPECT_EQ(cf_exception_error_code_value(e), ov::EC_NO_SUCH_ENTRY);
    }
}

// Cut at the NUL, each path would name an existing file or directory of the test.
TEST_F(ownership_test, path_with_a_nul_is_refused_not_cut) {
    const fs::path top = dir_.path() / "top";
    const fs::path file = dir_.path() / "file";
    const fs::path created = dir_.path() / "new.log";
    fs::create_directories(top);
    test::write_file(file, "x");
    test::write_file(created, "kept");
    // The length 2 is needed: built from the bare literal, the string would end at the NUL and be
    // empty, and the cases below would pass ordinary paths.
    const std::string nul("\0x", 2);
    struct case_t {
        const char* step;
        std::function<void()> call;
    };
    // Each case reaches a different system call, and step is the name that must open the message.
    // The lambdas hold references to the local paths, so they may be called only within this test.
    const case_t cases[] = {
        {"lstat", [&] { take_ownership(user_, top.string() + nul); }},
        {"chown", [&] { cf_take_file_ownership(user_, file.string() + nul); }},
        {"open", [&] { cf_create_owned_file(user_, created.string() + nul, 0600); }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.step);
        try {
            c.call();
            ADD_FAILURE() << "done";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string(c.step) + ": Invalid argument", 0),
                      0u)
                << e.what();
        }
    }
    // The refusal must also have no side effect on the entries that the shortened paths would
    // name.
    for (const fs::path& path : {top, file, created})
        EXPECT_EQ(owner_of(path), creator_) << path;
    EXPECT_TRUE(log_->records().empty());
}

// Root may list every directory, so the walk runs in a child that has become the user, over a
// tree that already belongs to it: nothing is to be changed, and the locked directory cannot be
// listed.
TEST_F(ownership_change_test, directory_that_cannot_be_listed_ends_the_walk_with_opendir) {
    const fs::path top = dir_.path() / "top";
    const fs::path locked = top / "locked";
    fs::create_directories(locked);
    // Both directories are given to the user beforehand. Otherwise the child, no longer root,
    // would fail on changing an owner instead of on listing.
    for (const fs::path& path : {top, locked})
        ASSERT_EQ(::chown(path.c_str(), user_.uid, user_.gid), 0);
    // Mode 0 takes the read permission even from the owner, which is what makes opendir fail for
    // the child.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    // The child must be able to pass through the temporary directory, which belongs to root, to
    // reach the top at all.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);

    // The child's result travels through this pipe as plain text, because a check that failed in
    // the child would not be counted in the parent.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        // If the walk ends without an exception, this text reaches the parent and fails the
        // comparison there.
        std::string text = "no error";
        // The group has to change first: once the uid is no longer root's, setgid to another group
        // is not permitted.
        if (::setgid(user_.gid) != 0 || ::setuid(user_.uid) != 0) {
            text = "cannot become the user";
        } else {
            try {
                take_ownership(user_, top);
            } catch (const std::exception& e) {
                text = e.what();
            }
        }
        // After the write the child leaves through _exit, which runs no destructors or exit
        // handlers, so it does not carry on as a second copy of the test program.
        cf_write_string(out[1], text);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    // read returns 0 only when no write end is open any more, so the parent closes its own before
    // this loop. Reading comes before waitpid so that the child cannot block on a full pipe while
    // the parent waits for it.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(text, "opendir: Permission denied [system:13]: " + cf_path_text(locked));
}

// The tree may already belong to the user, who can swap a subdirectory for a link to a directory
// elsewhere while the walk runs. Whatever the timing, nothing outside the tree may change owner.
TEST_F(ownership_change_test, subdirectory_swapped_for_a_link_during_the_walk_is_not_followed) {
    const fs::path top = dir_.path() / "top";
    const fs::path outside = dir_.path() / "outside";
    fs::create_directories(top / "a");
    fs::create_directories(outside);
    std::vector<fs::path> outside_files;
    // Thirty files on each side give the walk many steps between which a swap can fall.
    for (int i = 0; i < 30; ++i) {
        test::write_file(top / "a" / ("f" + std::to_string(i)), "x");
        outside_files.push_back(outside / ("g" + std::to_string(i)));
        test::write_file(outside_files.back(), "x");
    }
    fs::create_symlink(outside, top / "b");
    ::chown(top.c_str(), user_.uid, user_.gid);

    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps the two names in one step, so "a" and "b" both exist at any moment,
    // and each is by turns the directory and the link to outside.
    std::thread swapper([&] {
        while (!stop)
            ::renameat2(AT_FDCWD, (top / "a").c_str(), AT_FDCWD, (top / "b").c_str(),
                        RENAME_EXCHANGE);
    });

    int completed = 0;
    bool outside_changed = false;
    // The loop stops at the first change outside, since one is enough to fail the test.
    for (int round = 0; round < 2000 && !outside_changed; ++round) {
        try {
            take_ownership(user_, top);
            ++completed;
        } catch (const fs::filesystem_error&) {
            // Losing the race to the swap may fail the walk; it must never follow the link.
        }
        outside_changed = owner_of(outside) != creator_ ||
                          std::any_of(outside_files.begin(), outside_files.end(),
                                      [&](const fs::path& p) { return owner_of(p) != creator_; });
    }
    // The thread must be joined before it goes out of scope, because destroying a joinable
    // std::thread ends the process. An ASSERT placed between its start and this join could return
    // early and do just that.
    stop = true;
    swapper.join();

    EXPECT_FALSE(outside_changed);
    // How many walks finish depends on timing, so the number is recorded in the test report and
    // not checked.
    RecordProperty("completed_walks", completed);
}

TEST_F(ownership_change_test, one_file_is_given_to_the_user_with_log) {
    const fs::path file = dir_.path() / "file";
    test::write_file(file, "x");
    cf_take_file_ownership(user_, file);
    EXPECT_EQ(owner_of(file), user_owner());
    EXPECT_EQ(log_->texts(cf_log_debug), std::vector<std::string>{taken(file)});

    const fs::path missing = dir_.path() / "missing";
    try {
        // For a single file the error comes from chown itself, whereas take_ownership reports a
        // missing top from lstat.
        cf_take_file_ownership(user_, missing);
        ADD_FAILURE() << "taken";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("chown: No such file or directory", 0), 0u)
            << e.what();
        EXPECT_EQ(e.path1(), missing);
    }
}

TEST_F(ownership_change_test,
       owned_file_is_created_for_the_user_and_an_existing_one_is_left_alone) {
    const fs::path created = dir_.path() / "new.log";
    // A fixed umask makes the result independent of the one the tests were started with. 022 takes
    // nothing from 0600, so the file must end up with exactly 0600.
    const mode_t saved_umask = ::umask(022);
    cf_create_owned_file(user_, created, 0600);
    ::umask(saved_umask);
    struct stat status {};
    ASSERT_EQ(::stat(created.c_str(), &status), 0);
    EXPECT_EQ(owner_of(created), user_owner());
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const fs::path existing = dir_.path() / "old.log";
    test::write_file(existing, "kept");
    ::chmod(existing.c_str(), 0644);
    // The mode asked for differs from the 0644 the file has, so a call that applied it to an
    // existing file would show up below, as would one that emptied the file or changed its owner.
    cf_create_owned_file(user_, existing, 0600);
    EXPECT_EQ(test::read_file(existing), "kept");
    EXPECT_EQ(owner_of(existing), creator_);
    ASSERT_EQ(::stat(existing.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);

    const fs::path no_parent = dir_.path() / "missing" / "x.log";
    try {
        cf_create_owned_file(user_, no_parent, 0600);
        ADD_FAILURE() << "created";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("open: No such file or directory", 0), 0u)
            << e.what();
        EXPECT_EQ(e.path1(), no_parent);
    }
}

}  // namespace
