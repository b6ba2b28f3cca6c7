/*
 * Supplies the parts that concrete logs share: the stock hooks and the storage of a log's two
 * hooks. Construction and both setters turn an empty hook into the no-op, so the call methods
 * invoke hooks without testing them.
 */
#include <utility>

#include <boost/thread/lock_guard.hpp>

#include "framework/log.h"

void cf_log_noop_hook(const std::string&) {}

void cf_log_pipe_hook(int fd, const std::string& text) {
    cf_write_string(fd, text + "\n");
}

namespace {
cf_log_hook_t or_noop(cf_log_hook_t hook) {
    if (!hook)
        return cf_log_noop_hook;
    return hook;
}
}  // namespace

cf_log_t::cf_log_t(cf_log_hook_t line_hook, cf_log_hook_t tagged_hook)
    : line_hook_(or_noop(std::move(line_hook))), tagged_hook_(or_noop(std::move(tagged_hook))) {}

cf_log_t::~cf_log_t() = default;

void cf_log_t::set_line_hook(cf_log_hook_t hook) {
    hook = or_noop(std::move(hook));
    boost::lock_guard<boost::mutex> lock(cf_log_mutex());
    // The old hook leaves in the parameter, which is destroyed after the lock is released.
    line_hook_.swap(hook);
}

void cf_log_t::set_tagged_hook(cf_log_hook_t hook) {
    hook = or_noop(std::move(hook));
    boost::lock_guard<boost::mutex> lock(cf_log_mutex());
    tagged_hook_.swap(hook);
}
