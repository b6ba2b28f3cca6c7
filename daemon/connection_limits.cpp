/*
 * Does the arithmetic behind the bounds that connections share. Output arrives as before-and-after
 * amounts, from which totals per user are kept. Shares and bounds are computed from the current
 * counters at each call, so they move as users start or stop holding bytes.
 */
#include "daemon/connection_limits.h"

#include <limits>

#include "framework/ipc_link.h"

namespace ty {

void client_output_t::account(uid_t user, std::uint64_t before, std::uint64_t after) {
    total = total - before + after;
    connections = connections - (before != 0) + (after != 0);
    // Unchanged amounts stop here, so a report of 0 to 0 creates no entry for the user.
    if (before == after)
        return;
    user_t& of_user = users[user];
    of_user.bytes = of_user.bytes - before + after;
    of_user.connections = of_user.connections - (before != 0) + (after != 0);
    // The number of entries divides the budget in client_user_over_share, so a user without output
    // must not keep one.
    if (of_user.connections == 0)
        users.erase(user);
}

client_output_t::user_t client_output_t::of(uid_t user) const {
    const auto it = users.find(user);
    return it == users.end() ? user_t{} : it->second;
}

connection_limits_t::connection_limits_t()
    : client_input_budget_(client_input_limit),
      postd_read_buffers_(std::numeric_limits<std::uint64_t>::max()),
      client_socket_admission_(descriptor_reserve_, client_reserved_descriptors,
                               max_socket_connections, root_connections),
      postd_socket_admission_(descriptor_reserve_, reserved_descriptors, max_socket_connections,
                              root_connections),
      // Asked by the admission, itself used on the event loop only; the check tells the
      // analysis so.
      client_admission_(
          [this] {
              cf_io_thread.check();
              return client_store_slots();
          },
          [this](uid_t user) {
              cf_io_thread.check();
              return client_user_may_enter(user);
          }) {}

bool connection_limits_t::client_user_over_share(uid_t user) const {
    const client_output_t::user_t of_user = client_output_.of(user);
    if (of_user.bytes == 0)
        return false;
    // Nonzero bytes mean the user has an entry, so the divisor is at least 1; with two users the
    // default 256 MiB gives 128 MiB each.
    return of_user.bytes >= client_output_budget_ / client_output_.users.size();
}

std::uint64_t connection_limits_t::postd_held_bytes() const {
    // Every member's buffer is at least the base size.
    const std::uint64_t base = postd_read_buffers_.members() * cf_ipc_link_t::input_base_size;
    const std::uint64_t input = postd_read_buffers_.total();
    // The difference is unsigned and would wrap if input were below the base, so it stops at zero.
    return postd_intake_.queued_insert_bytes + (input > base ? input - base : 0);
}

std::uint64_t connection_limits_t::postd_held_bytes(uid_t user) const {
    const auto it = postd_intake_.users.find(user);
    const std::uint64_t queued =
        it == postd_intake_.users.end() ? 0 : it->second.queued_insert_bytes;
    const std::uint64_t base =
        postd_read_buffers_.members_of(user) * cf_ipc_link_t::input_base_size;
    const std::uint64_t input = postd_read_buffers_.total_of(user);
    return queued + (input > base ? input - base : 0);
}

std::uint64_t connection_limits_t::postd_user_bound(uid_t user) const {
    // Starts at 1 for the user itself, even one holding nothing, so the divisor is never zero; one
    // other holder makes 64 MiB into 32 MiB each.
    std::uint64_t holders = 1;
    for (const auto& [other, intake] : postd_intake_.users)
        holders += other != user && postd_held_bytes(other) != 0;
    return max_queued_insert_bytes / holders;
}

}  // namespace ty
