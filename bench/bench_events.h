#pragma once

// Mail events for the benchmarks: the realistic one PostD sends for most mails, the minimal
// one, and a varied population for the load and report measurements. They are the tests' own
// (tests/support/mail_events.h), so that a test can store what a benchmark measures.

#include "support/mail_events.h"

namespace bench {

using test::full_mail_event;
using test::minimal_mail_event;
using test::population_from;
using test::population_mail_event;
using test::population_span;

}  // namespace bench
