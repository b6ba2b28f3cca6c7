/*
 * Answers a command line typed by hand and ends the process on each path that does not throw.
 * Logging is set up first, then the options are parsed, and the first informational option found
 * in a fixed order decides the answer. Without one, the refusal is printed to standard output.
 */
#include "framework/standalone.h"

#include <cstdlib>
#include <iostream>

#include <boost/program_options.hpp>

#include "framework/console_log.h"
#include "framework/exe_info.h"
#include "framework/log.h"

namespace po = boost::program_options;

void cf_run_standalone(const char* program, const char* version, int argc, char** argv) {
    cf_log_threshold = cf_log_error;
    cf_install_log(cf_make_console_log());

    po::options_description visible("Command line options");
    visible.add_options()                          //
        ("help,h", "print help message and exit")  //
        ("version,v", "print version and exit");
    // Parsing uses this larger set while help prints the visible one, which is what keeps
    // dump-app-info out of the help text.
    po::options_description all("Command line options");
    all.add(visible).add_options()("dump-app-info", "dump exe file info");

    po::variables_map options;
    po::store(po::command_line_parser(argc, argv)
                  .options(all)
                  .style(po::command_line_style::default_style |
                         po::command_line_style::long_case_insensitive)
                  .run(),
              options);
    po::notify(options);

    // The order of these checks is the precedence: with both --help and --version given, help is
    // printed and the version is not.
    if (options.count("help")) {
        std::cout << visible << std::endl;
        std::exit(0);
    }
    if (options.count("version")) {
        std::cout << program << ' ' << version << std::endl;
        std::exit(0);
    }
    if (options.count("dump-app-info")) {
        // Declared outside the try block so that the handler can clear a partly filled object and
        // the printing below still has one to show.
        ov::AppExeInfo info;
        try {
            info = cf_make_exe_info_from_args(version, argc, argv);
        } catch (const std::exception&) {
            // An executable that cannot be examined is described by the empty object.
            info.Clear();
        }
        cf_print_exe_info_json(std::cout, info) << std::endl;
        std::exit(0);
    }
    std::cout << "Cannot run standalone. See " << program << "(1) for details." << std::endl;
    std::exit(1);
}
