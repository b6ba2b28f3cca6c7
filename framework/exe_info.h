#pragma once

// The description of an executable file (`ov::AppExeInfo`) that the standalone command line
// prints as JSON. Threads: any.

#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>

#include "application.pb.h"

// Describes `executable` (made canonical against the current directory): `version`, status-change
// and modification times, size, MD5 of the contents and owner (user name, or the uid in decimal
// when the user database has no entry). Throws boost::filesystem::filesystem_error when the file
// cannot be found or examined, boost::system::system_error EC_NOT_A_REGULAR_FILE when it is not a
// regular file, and the digest's cf_proto_exception_t when it cannot be read.
ov::AppExeInfo cf_make_exe_info(const char* version, const boost::filesystem::path& executable);

// `cf_make_exe_info` of the program path argv[0]; std::runtime_error "Unknown exe path" when
// argc is below 1.
ov::AppExeInfo cf_make_exe_info_from_args(const char* version, int argc, char** argv);

// Writes the message as JSON (lowerCamelCase keys, 64-bit numbers as strings, bytes in base64,
// unset fields left out); "{}" when it cannot be converted.
std::ostream& cf_print_exe_info_json(std::ostream& out, const ov::AppExeInfo& info);

// The 16 raw bytes of the MD5 digest of the file's contents. Throws cf_proto_exception_t
// ("MD5: ", the failure, ": ", the quoted path).
std::string cf_file_md5(const boost::filesystem::path& path);
