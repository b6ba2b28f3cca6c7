/*
 * Computes the digest of a file's contents with OpenSSL, reading it block by block so that memory
 * use does not grow with the file. The inner read_digest throws system errors that name the
 * failing call, and cf_file_digest turns each into a cf_proto_exception_t that adds the label and
 * the path. The MD5 and SHA256 functions only choose the algorithm and label.
 */
#include "framework/file_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include <boost/system/system_error.hpp>

#include "framework/error.h"
#include "framework/exe_info.h"
#include "framework/fd_guard.h"
#include "framework/path_text.h"
#include "framework/utility.h"

namespace {

// Lets unique_ptr free the context on every way out, exceptions included.
struct md_ctx_deleter_t {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Call it straight after the failing system call, because it reads errno.
[[noreturn]] void throw_system_error(const char* what) {
    throw boost::system::system_error(errno, boost::system::system_category(), what);
}

[[noreturn]] void throw_digest_error(const char* what) {
    throw boost::system::system_error(make_error_code(ov::EC_UNEXPECTED_ERROR), what);
}

std::string read_digest(const boost::filesystem::path& path, const EVP_MD* type) {
    std::unique_ptr<EVP_MD_CTX, md_ctx_deleter_t> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), type, nullptr) != 1)
        throw_digest_error("EVP_DigestInit_ex");

    // The guard closes the descriptor when a later step throws.
    cf_fd_guard_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw_system_error("open");

    unsigned char block[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), block, sizeof block);
        if (got == 0)
            break;
        // A read interrupted by a signal before it delivered data is repeated.
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw_system_error("read");
        }
        // Only the bytes just read are hashed, as blocks can be short: a file of 10000 bytes may
        // arrive as 8192, then 1808, then 0 for the end.
        if (EVP_DigestUpdate(ctx.get(), block, static_cast<std::size_t>(got)) != 1)
            throw_digest_error("EVP_DigestUpdate");
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1)
        throw_digest_error("EVP_DigestFinal_ex");
    // The length is passed explicitly because a digest may contain zero bytes; it is 16 for MD5
    // and 32 for SHA-256.
    return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

std::string cf_file_digest(const boost::filesystem::path& path, const EVP_MD* type,
                           const char* label) {
    try {
        return read_digest(path, type);
    } catch (const std::exception& e) {
        // The code is derived from the caught exception, so a missing file is still reported as
        // EC_NO_SUCH_ENTRY.
        throw cf_proto_exception_t(
            static_cast<ov::ErrorCode>(cf_exception_error_code_value(e)),
            std::string(label) + ": " + cf_exception_text(e) + ": " + cf_path_text(path));
    }
}

std::string cf_file_md5(const boost::filesystem::path& path) {
    return cf_file_digest(path, EVP_md5(), "MD5");
}

std::string cf_file_sha256(const boost::filesystem::path& path) {
    return cf_file_digest(path, EVP_sha256(), "SHA256");
}
