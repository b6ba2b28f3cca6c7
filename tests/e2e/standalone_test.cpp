// The command line of the daemon started by hand, without its configuration daemon: the real
// binary, its standard output and its exit status.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/command.h"
#include "support/temp_dir.h"

namespace {

// Compared byte for byte, so the column spacing and the blank last line count. The daemon also
// accepts --dump-app-info, which is left out of this text on purpose of being hidden.
const std::string help_text =
    "Command line options:\n"
    "  -h [ --help ]         print help message and exit\n"
    "  -v [ --version ]      print version and exit\n"
    "\n";
const std::string version_text = std::string("orvan-tallyd ") + TALLYD_VERSION + "\n";
// Expected on standard output with status 1, when no option asks for anything else.
const std::string refusal_text = "Cannot run standalone. See orvan-tallyd(1) for details.\n";

// The file executed is TALLYD_BINARY in every call; argv0 changes only the name the daemon sees as
// its own. That lets a test start the real binary under a name that leads to no file.
test::command_result_t run_standalone(std::vector<std::string> args, std::string cwd = "",
                                      std::string argv0 = TALLYD_BINARY) {
    test::command_options_t options;
    options.program = TALLYD_BINARY;
    options.argv.push_back(std::move(argv0));
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // The variable gets no value here, whatever the caller's environment holds: with it set, the
    // daemon does not answer the command line, as the last test shows.
    options.env["COM_ORVAN_MONITOR"] = std::nullopt;
    options.cwd = std::move(cwd);
    return test::run_command(options);
}

// Makes the trace label of a case: {"-v", "-h"} gives "-v -h", and an empty list gives a visible
// label instead of a blank one.
std::string join(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args)
        text += (text.empty() ? "" : " ") + a;
    return text.empty() ? "(no arguments)" : text;
}

// Standard base64 with padding, written out here so that the expected dump does not depend on the
// daemon's own encoder. The single byte "f" (0x66) makes the group 0x660000, whose top two sextets
// are 25 and 32, so the result is "Zg==". Empty input gives empty text.
std::string base64(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The casts to unsigned char matter for bytes from 0x80 up: a sign-extended value would
        // set bits that belong to the other bytes of the group.
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            group |= static_cast<unsigned char>(bytes[i + 2]);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        // A missing second or third byte left zero bits in the group; '=' marks its sextet as
        // padding instead of printing it as 'A'.
        text += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return text;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Output of a shell command that describes the binary independently of the daemon's own code.
std::string shell_output(const std::string& command) {
    test::command_options_t options;
    options.program = "/bin/sh";
    options.argv = {"sh", "-c", command};
    const auto result = test::run_command(options);
    // Throwing ends the test here, so that a failed command cannot turn into an empty expected
    // value.
    if (result.status != 0)
        throw std::runtime_error(command + " failed: " + result.err);
    return trimmed(result.out);
}

struct answer_case_t {
    std::vector<std::string> args;
    std::string out;
    int status;
};

TEST(standalone_test, answers_on_standard_output_with_its_status) {
    // Long options match in any letter case and by an abbreviation such as "--he", and short ones
    // may be joined as in "-hv". The order on the command line does not decide which answer wins:
    // "-v -h" still prints the help.
    const answer_case_t cases[] = {
        {{}, refusal_text, 1},
        {{"--help"}, help_text, 0},
        {{"-h"}, help_text, 0},
        {{"--HELP"}, help_text, 0},
        {{"--he"}, help_text, 0},
        {{"-v", "-h"}, help_text, 0},  // help wins over version
        {{"-hv"}, help_text, 0},
        {{"--version", "--dump-app-info"}, version_text, 0},  // version wins over the dump
        {{"--version"}, version_text, 0},
        {{"-v"}, version_text, 0},
        {{"--VeR"}, version_text, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        const auto result = run_standalone(c.args);
        EXPECT_EQ(result.out, c.out);
        // Even the refusal belongs on standard output, so standard error stays empty in every
        // case.
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, c.status);
    }
}

// A command line the parser refuses is not a refusal to run standalone: it ends through main's
// error handling, with an Error line and the unexpected-error status.
TEST(standalone_test, command_line_that_does_not_parse_ends_with_status125) {
    // Two unknown options and two flags given a value they do not take; the message repeats the
    // option as it was typed or declared.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--frobnicate"}, "Error: unrecognised option '--frobnicate'\n"},
        {{"-x"}, "Error: unrecognised option '-x'\n"},
        {{"--help=1"}, "Error: option '--help' does not take any arguments\n"},
        {{"--dump-app-info=yes"}, "Error: option '--dump-app-info' does not take any arguments\n"},
    };
    for (const auto& [args, err] : cases) {
        SCOPED_TRACE(join(args));
        const auto result = run_standalone(args);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, err);
        EXPECT_EQ(result.status, 125);
    }
}

TEST(standalone_test, dump_app_info_describes_the_executable) {
    const std::string binary = TALLYD_BINARY;
    // md5sum prints the name after the digest, so only the 32 hexadecimal digits are kept.
    const std::string md5_hex = shell_output("md5sum -b '" + binary + "' | cut -c1-32");
    // The order of the format is the order in which the fields are read below: change time,
    // modification time, size, owner name. -L describes the file behind a symbolic link, not the
    // link.
    const std::string stat_fields = shell_output("stat -L -c '%Z %Y %s %U' '" + binary + "'");

    std::string md5;
    // Turns each pair of digits into one byte, "ff" into 255, so 32 digits become 16 bytes. The
    // dump encodes these raw bytes, not the hexadecimal text.
    for (std::size_t i = 0; i + 1 < md5_hex.size(); i += 2)
        md5 += static_cast<char>(std::stoi(md5_hex.substr(i, 2), nullptr, 16));
    std::istringstream fields(stat_fields);
    std::string ctime, mtime, size, owner;
    fields >> ctime >> mtime >> size >> owner;

    // The text is compared whole, so the order of the keys matters, and times and size are quoted
    // like strings. Digest and owner appear in base64.
    const std::string expected = std::string("{\"version\":\"") + TALLYD_VERSION +
                                 "\",\"installTime\":\"" + ctime + "\",\"modificationTime\":\"" +
                                 mtime + "\",\"exeSize\":\"" + size + "\",\"exeMd5\":\"" +
                                 base64(md5) + "\",\"exeOwner\":\"" + base64(owner) + "\"}\n";

    const auto result = run_standalone({"--dump-app-info"});
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.status, 0);

    // Abbreviated and in any letter case, the hidden option still answers.
    EXPECT_EQ(run_standalone({"--DUMP"}).out, expected);
}

TEST(standalone_test, dump_app_info_of_an_executable_that_cannot_be_found_is_empty) {
    // A bare program name that does not name a file in the current directory.
    test::temp_dir_t dir;
    // The temporary directory is empty, so the bare name finds nothing there. The daemon answers
    // with an empty object and still counts that as success.
    const auto result = run_standalone({"--dump-app-info"}, dir.path().string(), "orvan-tallyd");
    EXPECT_EQ(result.out, "{}\n");
    EXPECT_EQ(result.status, 0);
}

TEST(standalone_test, with_the_control_channel_variable_it_does_not_answer_the_command_line) {
    // Built by hand because run_standalone withholds the variable this test needs.
    test::command_options_t options;
    options.program = TALLYD_BINARY;
    options.argv = {TALLYD_BINARY, "--help"};
    // Not a descriptor, so the daemon ends at once whatever its stage of construction.
    options.env["COM_ORVAN_MONITOR"] = "none";
    const auto result = test::run_command(options);
    // Without the variable, --help would print the help text and end with status 0; here neither
    // may happen.
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Error: "), std::string::npos) << result.err;
    EXPECT_NE(result.status, 0);
}

}  // namespace
