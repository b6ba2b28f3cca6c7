// The switch to the configured user, for a daemon started as root: the process's ids and groups
// afterwards, the store handed to the user, permission failures with and without a switch, and
// a store file that the user may not use. These tests need root; they create one unprivileged
// test user and share it.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_peer.h"
#include "support/command.h"
#include "support/daemon_fixture.h"
#include "support/fault_probes.h"
#include "support/mail_events.h"
#include "support/postd_peer.h"
#include "support/sqlite_probe.h"

namespace {

using namespace std::chrono_literals;
using test::path_exists;

const char test_user[] = "tallyd-e2e";

struct user_ids_t {
    uid_t uid;
    gid_t gid;
};

// Creates the test user once; tests running in parallel may race to do it.
std::optional<user_ids_t> ensure_test_user() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (const passwd* entry = ::getpwnam(test_user))
            return user_ids_t{entry->pw_uid, entry->pw_gid};
        test::command_options_t options;
        options.program = "/usr/sbin/useradd";
        options.argv = {"useradd", "--system",          "--user-group", "--no-create-home",
                        "--shell", "/usr/sbin/nologin", test_user};
        test::run_command(options);
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

std::string status_line(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(name.size() + 1);
    return {};
}

std::vector<unsigned long> numbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<unsigned long> values;
    for (unsigned long v; in >> v;)
        values.push_back(v);
    return values;
}

struct stat owner_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        ADD_FAILURE() << "lstat " << path;
    return st;
}

class daemon_run_as_user_test : public test::daemon_fixture_t {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        auto ids = ensure_test_user();
        ASSERT_TRUE(ids) << "cannot create the test user " << test_user;
        user_ = *ids;
        // The test user passes through the test's folder, and owns "home" as its own folder
        // for sockets (so that it can remove them after the switch).
        ASSERT_EQ(::chmod(layout_.root.c_str(), 0755), 0);
        home_ = layout_.root + "/home";
        ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
        ASSERT_EQ(::chown(home_.c_str(), user_.uid, user_.gid), 0);
    }

    ov::TallyDConfig user_config() {
        auto config = test::make_config(layout_);
        config.mutable_run_as_user()->Clear();
        config.mutable_run_as_user()->set_name(test_user);
        config.set_client_socket_path(home_ + "/client.sock");
        config.set_postd_socket_path(home_ + "/postd.sock");
        return config;
    }

    user_ids_t user_{};
    std::string home_;
};

class daemon_run_as_user_switch_test : public daemon_run_as_user_test,
                                       public ::testing::WithParamInterface<bool> {};

TEST_P(daemon_run_as_user_switch_test, drops_to_the_user_with_its_own_groups_only) {
    auto config = user_config();
    if (GetParam()) {
        config.mutable_run_as_user()->Clear();
        config.mutable_run_as_user()->set_uid(user_.uid);
    }
    auto& keeld = launch_configured(config);
    const pid_t pid = keeld.process().pid();

    EXPECT_EQ(numbers(status_line(pid, "Uid")), std::vector<unsigned long>(4, user_.uid));
    EXPECT_EQ(numbers(status_line(pid, "Gid")), std::vector<unsigned long>(4, user_.gid));
    int count = 64;
    std::vector<gid_t> groups(count);
    ASSERT_GE(::getgrouplist(test_user, user_.gid, groups.data(), &count), 0);
    groups.resize(count);
    const std::set<unsigned long> expected(groups.begin(), groups.end());
    const auto actual_list = numbers(status_line(pid, "Groups"));
    const std::set<unsigned long> actual(actual_list.begin(), actual_list.end());
    EXPECT_EQ(actual, expected) << "Groups:" << status_line(pid, "Groups");
    EXPECT_EQ(actual.count(0), 0u) << "root's group was kept";

    EXPECT_TRUE(
        wait_for_log("Run as user " + std::to_string(user_.uid) + ":" + std::to_string(user_.gid)));

    // The store works after the switch, and it belongs to the user.
    test::postd_peer_t postd(config.postd_socket_path());
    test::client_peer_t client(config.client_socket_path());
    client.subscribe();
    postd.send(test::addressed_mail_event("a@example.org", "b@example.org", 1700000000));
    EXPECT_EQ(client.notification(ty::ServerMessage::EVENTS_ADDED).events_size(), 1);
    for (const auto& path : {layout_.store_dir, layout_.store_dir + "/events.db"}) {
        const auto st = owner_of(path);
        EXPECT_EQ(st.st_uid, user_.uid) << path;
        EXPECT_EQ(st.st_gid, user_.gid) << path;
    }

    EXPECT_EQ(keeld.stop(), std::optional<int>(107));
    EXPECT_FALSE(path_exists(config.client_socket_path()));
    EXPECT_FALSE(path_exists(config.postd_socket_path()));
}

INSTANTIATE_TEST_SUITE_P(e2e, daemon_run_as_user_switch_test, ::testing::Bool(),
                         [](const auto& info) {
                             return std::string(info.param ? "user_by_uid" : "user_by_name");
                         });

TEST_F(daemon_run_as_user_test, log_file_is_made_for_the_user_before_the_switch) {
    auto config = user_config();
    const std::string log_file = home_ + "/tallyd.log";
    config.mutable_actual_log()->set_type(ov::Log::FILE);
    config.mutable_actual_log()->set_path(log_file);
    launch_configured(config);

    const auto st = owner_of(log_file);
    EXPECT_EQ(st.st_uid, user_.uid);
    EXPECT_EQ(st.st_gid, user_.gid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The daemon keeps writing to it after the switch.
    test::client_peer_t client(config.client_socket_path());
    client.subscribe();
    std::ifstream in(log_file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Run as user " + std::to_string(user_.uid)), std::string::npos) << text;
    EXPECT_NE(text.find("Client 0x1: --> SUBSCRIBE_TO_EVENTS"), std::string::npos) << text;
}

TEST_F(daemon_run_as_user_test, permission_failure_after_the_switch_asks_for_a_restart) {
    auto config = user_config();
    auto& keeld = launch_configured(config);
    // The test's own folder belongs to root.
    config.set_client_socket_path(layout_.root + "/client-2.sock");
    keeld.send_config(2, config);
    EXPECT_FALSE(keeld.next_within(20s));
    EXPECT_EQ(wait_exit(), std::optional<int>(0));
    EXPECT_NE(log().find("Debug: Apply config: bind"), std::string::npos) << log();
}

TEST_F(daemon_run_as_user_test, permission_failure_without_a_switch_ends_with_102) {
    test::keeld_session_t::options_t options;
    options.uid = user_.uid;
    options.gid = user_.gid;
    auto config = user_config();
    config.set_var_lib_dir(home_ + "/store");
    auto& keeld = launch(options);
    keeld.start(config);
    config.set_client_socket_path(layout_.root + "/client-2.sock");
    keeld.send_config(2, config);
    EXPECT_FALSE(keeld.next_within(20s));
    EXPECT_EQ(wait_exit(), std::optional<int>(102));
    EXPECT_NE(log().find("Error: bind"), std::string::npos) << log();
    EXPECT_FALSE(path_exists(config.postd_socket_path()));
}

TEST_F(daemon_run_as_user_test, unprivileged_start_cannot_run_as_another_user) {
    test::keeld_session_t::options_t options;
    options.uid = user_.uid;
    options.gid = user_.gid;
    auto config = user_config();
    config.set_var_lib_dir(home_ + "/store");
    config.mutable_run_as_user()->Clear();
    config.mutable_run_as_user()->set_uid(0);
    auto& keeld = launch(options);
    test::keeld_session_t::expect_tag(keeld.next(), test::keeld_message_t::GET_CONFIG_REQUEST);
    keeld.send_config(1, config);
    EXPECT_FALSE(keeld.next_within(20s));
    EXPECT_EQ(wait_exit(), std::optional<int>(102));
    EXPECT_NE(log().find("Can not run as user 0"), std::string::npos) << log();
    EXPECT_FALSE(path_exists(config.client_socket_path()));
}

// A newest store file that the user may not read or write (its mode; root would not notice) is
// left as a broken store, and the events go to a new file, where they are announced. A file
// opened for reading only while its folder took no files is kept until the folder does.
struct unusable_file_t {
    const char* name;
    mode_t file_mode;
    bool folder_read_only_at_start;
    const char* error;  // the Error line that gives the file up
};

void PrintTo(const unusable_file_t& c, std::ostream* out) {
    *out << c.name;
}

class daemon_run_as_user_store_file_test : public daemon_run_as_user_test,
                                           public ::testing::WithParamInterface<unusable_file_t> {
protected:
    void send_events(const std::string& postd_socket, std::uint64_t first, std::uint64_t count) {
        test::postd_peer_t postd(postd_socket);
        for (std::uint64_t n = first; n < first + count; ++n)
            postd.send(test::numbered_mail_event(n));
    }
};

TEST_P(daemon_run_as_user_store_file_test, its_events_go_to_a_new_file_and_are_announced) {
    const unusable_file_t& c = GetParam();
    const auto config = user_config();
    const std::string old_file = layout_.store_dir + "/events.db";
    {
        // A first run leaves two events in the file, which then belongs to the user.
        auto& keeld = launch_configured(config);
        test::client_peer_t client(config.client_socket_path());
        client.subscribe();
        send_events(config.postd_socket_path(), 1, 2);
        ASSERT_TRUE(client.read_until([&] { return client.added().size() == 2; }, 30s));
        ASSERT_EQ(keeld.stop(), std::optional<int>(107));
    }
    ASSERT_EQ(::chmod(old_file.c_str(), c.file_mode), 0);
    if (c.folder_read_only_at_start) {
        ASSERT_EQ(::chmod(layout_.store_dir.c_str(), 0555), 0);
    }

    launch_configured(config);
    test::client_peer_t client(config.client_socket_path());
    client.subscribe();
    if (c.folder_read_only_at_start) {
        // Nothing is wrong with the file as long as no new file could be made either.
        send_events(config.postd_socket_path(), 10, 1);
        ASSERT_TRUE(
            wait_for_log("Warning: Incident store: Event was not stored: Cannot execute "
                         "statement: attempt to write a readonly database"));
        EXPECT_EQ(test::store_files(layout_.store_dir), std::vector<std::string>{"events.db"});
        ASSERT_EQ(::chmod(layout_.store_dir.c_str(), 0755), 0);
        // The event that finds the file read-only is stored in the new file.
        send_events(config.postd_socket_path(), 11, 1);
        ASSERT_TRUE(client.read_until([&] { return client.alarms() == 1; }, 30s));
        client.subscribe();
    }
    send_events(config.postd_socket_path(), 20, 3);
    ASSERT_TRUE(client.read_until([&] { return client.added_count() >= 3; }, 30s));

    // Every event is stored (the one announcement may have come before the client subscribed
    // again), so no journal is left beside the files.
    const int stored = c.folder_read_only_at_start ? 4 : 3;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (client.request(test::load_ids_request()).event_ids_size() < stored &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client.request(test::load_ids_request()).event_ids_size(), stored);
    EXPECT_NE(log().find(std::string("Error: Incident store: Database error: ") + c.error),
              std::string::npos);
    EXPECT_EQ(test::store_files(layout_.store_dir),
              (std::vector<std::string>{"events.db", "events_1.db"}));
    EXPECT_EQ(test::sqlite_rows(old_file, "SELECT COUNT(*) FROM event;"),
              std::vector<std::string>{"2"});
}

INSTANTIATE_TEST_SUITE_P(
    e2e, daemon_run_as_user_store_file_test,
    ::testing::Values(
        unusable_file_t{"read_only", 0444, false,
                        "Cannot open database connection: attempt to write a readonly database"},
        unusable_file_t{"unreadable", 0, false,
                        "Cannot open database connection: unable to open database file: "
                        "Permission denied"},
        unusable_file_t{"read_only_once_the_folder_takes_files", 0444, true,
                        "Cannot execute statement: attempt to write a readonly database"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
