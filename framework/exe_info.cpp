/*
 * Gathers the facts about an executable file and prints them as JSON. The path is made canonical
 * first, and that one path then serves stat, the file type check and the digest. Failures while
 * gathering are thrown, whereas a failed conversion to JSON only yields an empty object.
 */
#include "framework/exe_info.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "framework/error.h"

namespace fs = boost::filesystem;

namespace {

// The owner's user name, or the uid in decimal when the user database has none.
std::string owner_name(uid_t uid) {
    // sysconf returns -1 when the system states no limit; the buffer then starts at 16384 bytes
    // and can double six times, up to 1 MiB.
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    // A buffer too small for an unusually long entry is grown rather than read as "no entry".
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // A missing entry is reported as rc 0 with found still null, so both are tested. The name lies
    // in buffer and is copied into the result before the buffer is freed.
    if (rc == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

}  // namespace

ov::AppExeInfo cf_make_exe_info(const char* version, const fs::path& executable) {
    // Resolves symbolic links, so the times, size, owner and digest all describe the target file.
    // Throws when the path does not exist.
    const fs::path path = fs::canonical(executable);

    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // errno is captured at once, before another call can overwrite it.
        const boost::system::error_code error(errno, boost::system::system_category());
        throw fs::filesystem_error("stat", path, error);
    }
    // Checked before cf_file_md5 opens the path, since opening a FIFO for reading would wait for a
    // writer.
    if (!S_ISREG(status.st_mode))
        throw boost::system::system_error(make_error_code(ov::EC_NOT_A_REGULAR_FILE));

    ov::AppExeInfo info;
    info.set_version(version);
    info.set_install_time(static_cast<std::uint64_t>(status.st_ctime));
    info.set_modification_time(static_cast<std::uint64_t>(status.st_mtime));
    info.set_exe_size(static_cast<std::uint64_t>(status.st_size));
    info.set_exe_md5(cf_file_md5(path));
    info.set_exe_owner(owner_name(status.st_uid));
    return info;
}

ov::AppExeInfo cf_make_exe_info_from_args(const char* version, int argc, char** argv) {
    // argv[0] can be null when argc is 0, and a null pointer must not reach the path constructor.
    if (argc < 1 || !argv || !argv[0])
        throw std::runtime_error("Unknown exe path");
    return cf_make_exe_info(version, argv[0]);
}

std::ostream& cf_print_exe_info_json(std::ostream& out, const ov::AppExeInfo& info) {
    std::string json;
    bool converted = false;
    try {
        converted = google::protobuf::util::MessageToJsonString(info, &json).ok();
    } catch (const std::exception&) {
        converted = false;
    }
    // Whatever a failed conversion left in json is dropped, so the output is a complete object
    // either way.
    return out << (converted ? json : std::string("{}"));
}
