#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "framework/log.h"

namespace ty::store {

// Posts `handler` to the io_context. Posting allocates; when even that fails there is nobody
// left to tell but the log.
template <typename Handler>
void post_or_log(boost::asio::io_context& io_context, Handler&& handler) noexcept {
    try {
        boost::asio::post(io_context, std::forward<Handler>(handler));
    } catch (...) {
        cf_log_out_of_memory();
    }
}

}  // namespace ty::store
