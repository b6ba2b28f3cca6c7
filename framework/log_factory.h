#pragma once

#include "framework/log.h"
#include "log.pb.h"

// Builds the log described by `settings` ("Log Factory" in its messages). An empty line hook is
// replaced by a writer to the descriptor in COM_ORVAN_ADD_LOG_PIPE when that is set (not for
// STDERR logs); an empty tagged hook becomes a copy of the line hook.
// Returns an empty pointer for AUTO and any unknown type: the caller decides what to install.
// Throws boost::filesystem::filesystem_error "Cannot create log" when a FILE log cannot be opened.
cf_log_ptr_t cf_make_log(const ov::Log& settings, cf_log_hook_t line_hook,
                         cf_log_hook_t tagged_hook);
