#include "daemon/connection_limits.h"

#include <limits>

#include "framework/ipc_link.h"

namespace ty {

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
          [this] {
              cf_io_thread.check();
              return !client_output_over_budget();
          }) {}

std::uint64_t connection_limits_t::postd_held_bytes() const {
    // Every member's buffer is at least the base size.
    const std::uint64_t base = postd_read_buffers_.members() * cf_ipc_link_t::input_base_size;
    const std::uint64_t input = postd_read_buffers_.total();
    return postd_intake_.queued_insert_bytes + (input > base ? input - base : 0);
}

}  // namespace ty
