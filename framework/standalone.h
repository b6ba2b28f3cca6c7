#pragma once

// The command line of a daemon started by hand instead of by its configuration daemon: it answers
// "help", "version" and the hidden "dump-app-info", and otherwise refuses to run.

// Answers the command line and exits: status 0 after an informational answer, 1 after the refusal
// "Cannot run standalone. See <program>(1) for details.". Only errors are logged from here on, to
// standard error. A command line that cannot be parsed (unknown option, ambiguous abbreviation, a
// value given to a flag) throws the parser's exception to the caller. Long options are matched
// ignoring case and may be abbreviated; short options may be grouped.
[[noreturn]] void cf_run_standalone(const char* program, const char* version, int argc,
                                    char** argv);
