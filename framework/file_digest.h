#pragma once

#include <openssl/types.h>

#include <string>

#include <boost/filesystem/path.hpp>

// The raw digest of a file's contents, read in 8,192-byte blocks. Every failure is thrown as a
// cf_proto_exception_t with the failure's `ov::ErrorCode` and the text `label`, ": ", the failure's
// text, ": " and the quoted path ("MD5: open: No such file or directory [system:2]: \"/x\"").
std::string cf_file_digest(const boost::filesystem::path& path, const EVP_MD* type,
                           const char* label);
