/*
 * Checks the description made of a program file (version, times, size, MD5 and owner), its JSON
 * form, and the MD5 and SHA-256 digests of whole files. The fixture gives each test a fresh
 * three-byte file "abc" with set times, so size, modification time and digests can be compared
 * with constants. What depends on the machine, such as the change time and the owner, is looked up
 * with system calls instead. Failures are checked by exception type and by their exact text or
 * code.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "framework/error.h"
#include "framework/exe_info.h"
#include "framework/path_text.h"
#include "framework/utility.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fs = boost::filesystem;

namespace {

// Takes two digits at a time and ignores an odd last one, so 32 digits give the 16 raw bytes of an
// MD5.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string json_of(const ov::AppExeInfo& info) {
    std::ostringstream out;
    cf_print_exe_info_json(out, info);
    return out.str();
}

class exe_info_test : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_.path() / "program";
        test::write_file(file_, "abc");
        // Access time comes first, then modification time. They differ, so mixing them up would
        // show as 1500000000. The change time cannot be set this way, which is why the test below
        // reads it with stat.
        const timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
    }

    test::temp_dir_t dir_;
    fs::path file_;
};

TEST_F(exe_info_test, describes_the_file_through_its_canonical_path) {
    const fs::path link = dir_.path() / "link";
    // The target is relative to the directory of the link. The link itself has a size of 7, the
    // length of "program", so a reported size of 3 shows that it was followed.
    fs::create_symlink("program", link);
    struct stat status {};
    ASSERT_EQ(::stat(file_.c_str(), &status), 0);

    const ov::AppExeInfo info = cf_make_exe_info("2.5.1", link);
    EXPECT_EQ(info.version(), "2.5.1");
    EXPECT_EQ(info.install_time(), static_cast<std::uint64_t>(status.st_ctime));
    EXPECT_EQ(info.modification_time(), 1600000000u);
    EXPECT_EQ(info.exe_size(), 3u);
    EXPECT_EQ(info.exe_md5(), from_hex("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(info.exe_owner(), ::getpwuid(status.st_uid)->pw_name);
}

TEST_F(exe_info_test, owner_without_user_entry_is_its_uid) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another uid needs root; skipped";
    uid_t uid = 54321;
    // Searches for a uid without a user entry, since a fixed number could be taken on this
    // machine.
    while (::getpwuid(uid))
        ++uid;
    ASSERT_EQ(::chown(file_.c_str(), uid, 0), 0);
    EXPECT_EQ(cf_make_exe_info("1", file_).exe_owner(), std::to_string(uid));
}

TEST_F(exe_info_test, from_args_takes_the_program_path) {
    std::string program = file_.string();
    char* argv[] = {program.data(), nullptr};
    EXPECT_EQ(cf_make_exe_info_from_args("1", 1, argv).exe_size(), 3u);
    try {
        // The array still holds a valid path, so the count of 0 alone must cause the error.
        cf_make_exe_info_from_args("1", 0, argv);
        ADD_FAILURE() << "made";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown exe path");
    }
}

TEST_F(exe_info_test, file_that_is_missing_or_not_regular_is_an_error) {
    EXPECT_THROW(cf_make_exe_info("1", dir_.path() / "missing"), fs::filesystem_error);
    try {
        // The directory exists, so the path resolves and only the check of the file type can
        // refuse it.
        cf_make_exe_info("1", dir_.path());
        ADD_FAILURE() << "made";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(ov::EC_NOT_A_REGULAR_FILE));
    }
}

TEST_F(exe_info_test, json_uses_camel_case_string_numbers_and_base64) {
    ov::AppExeInfo info;
    info.set_version("1.0.0");
    info.set_install_time(1700000000);
    info.set_modification_time(1600000000);
    info.set_exe_size(3);
    info.set_exe_md5(from_hex("900150983cd24fb0d6963f7d28e17f72"));
    info.set_exe_owner("root");
    // 64-bit numbers become strings and bytes fields become base64 in protobuf's JSON: "root"
    // turns into "cm9vdA==", and the 16 MD5 bytes into 24 characters.
    EXPECT_EQ(json_of(info),
              "{\"version\":\"1.0.0\",\"installTime\":\"1700000000\",\"modificationTime\":"
              "\"1600000000\",\"exeSize\":\"3\",\"exeMd5\":\"kAFQmDzST7DWlj99KOF/cg==\","
              "\"exeOwner\":\"cm9vdA==\"}");
    // Unset fields are left out rather than written as zeros or empty strings.
    EXPECT_EQ(json_of(ov::AppExeInfo()), "{}");
}

TEST_F(exe_info_test, digests_cover_files_larger_than_one_block) {
    const fs::path big = dir_.path() / "big";
    test::write_file(big, std::string(1000000, 'a'));
    EXPECT_EQ(cf_file_md5(big), from_hex("7707d6ae4e027c70eea2a935c2296f21"));
    EXPECT_EQ(cf_file_sha256(big),
              from_hex("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
    EXPECT_EQ(cf_file_sha256(file_),
              from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST_F(exe_info_test, digest_failures_name_the_digest_the_step_and_the_path) {
    const fs::path missing = dir_.path() / "missing";
    struct case_t {
        std::string (*digest)(const fs::path&);
        fs::path path;
        std::string text;
        int code;
    };
    // A missing file already fails at open with error 2. A directory can be opened for reading, so
    // it fails one step later, at read, with error 21 on Linux.
    const case_t cases[] = {
        {cf_file_md5, missing,
         "MD5: open: No such file or directory [system:2]: " + cf_path_text(missing),
         ov::EC_NO_SUCH_ENTRY},
        {cf_file_sha256, missing,
         "SHA256: open: No such file or directory [system:2]: " + cf_path_text(missing),
         ov::EC_NO_SUCH_ENTRY},
        {cf_file_md5, dir_.path(),
         "MD5: read: Is a directory [system:21]: " + cf_path_text(dir_.path()),
         ov::EC_UNEXPECTED_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            c.digest(c.path);
            ADD_FAILURE() << "digested";
        } catch (const cf_proto_exception_t& e) {
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(e.code(), c.code);
        }
    }
}

}  // namespace
