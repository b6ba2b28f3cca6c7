#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "daemon/socket_admission.h"

namespace ty {

// A listening Unix stream socket at a file-system path. It replaces whatever non-directory
// entry is at the path, makes the socket file writable by every local user, keeps exactly one
// accept outstanding and hands each accepted connection to its handler. A connection whose
// peer's user holds its share of the socket's connections already, or that finds the socket at
// its cap, is closed at once instead, so that it does not wait in the backlog ahead of other
// connections. The socket file is removed when the listener is stopped or destroyed, but only
// while it is still the file this listener bound: a successor may have bound a new one at the
// same path.
//
// Lives on the event-loop thread only; always owned through std::shared_ptr.
// A pending accept (or a pending retry after descriptors ran out) holds a
// reference, so the listener lives at least as long as the io_context keeps
// that operation.
class acceptor_t : public std::enable_shared_from_this<acceptor_t> {
public:
    using socket_t = boost::asio::local::stream_protocol::socket;
    using handler_t = std::function<void(const std::shared_ptr<socket_t>&)>;

    // Binds the socket and sets the file mode; does not listen yet. Connections are accepted as
    // `admission` allows; without it the listener keeps its own, with a reserve of
    // connection_limits_t::reserved_descriptors. A given admission must outlive the listener
    // and every connection it accepts.
    // Throws boost::system::system_error ("open", or ENAMETOOLONG for a path
    // longer than 107 bytes) or boost::filesystem::filesystem_error ("bind",
    // "chmod").
    static std::shared_ptr<acceptor_t> create(boost::asio::io_context& io, handler_t handler,
                                              boost::filesystem::path path,
                                              socket_admission_t* admission = nullptr);

    ~acceptor_t();

    acceptor_t(const acceptor_t&) = delete;
    acceptor_t& operator=(const acceptor_t&) = delete;

    // Listens with a backlog of 128 and arms the first accept. Throws
    // boost::system::system_error "listen".
    void start();

    // Closes the listening socket and removes the socket file; the pending
    // accept completes cancelled. A connection whose accept had already
    // completed is still handed over; nothing is accepted afterwards.
    void stop();

    const boost::filesystem::path& path() const { return path_; }

private:
    struct private_tag {};

public:
    acceptor_t(private_tag, boost::asio::io_context& io, handler_t handler,
               boost::filesystem::path path, socket_admission_t* admission);

private:
    struct own_admission_t;
    struct accepted_t;

    void accept();
    // Hands the connection over, or closes it when its user holds its share already or the
    // socket is at its cap.
    void admit(const std::shared_ptr<accepted_t>& accepted);
    // Logs the first connection closed for a cause as a Warning, and those of that cause that
    // follow within the summary time as one Warning each time.
    void refused(uid_t uid, socket_admission_t::refusal_t cause);
    void summarise_refusals();
    void on_accepted(const std::shared_ptr<accepted_t>& accepted,
                     const boost::system::error_code& ec);
    // Arms the accept again after a short delay, while descriptors are short; the first call
    // of a shortage logs `reason` as a Warning.
    void wait_for_descriptors(const std::string& reason);
    void remove_own_file();

    // Constant after construction.
    const boost::filesystem::path path_;
    std::shared_ptr<own_admission_t> own_admission_;
    socket_admission_t* const admission_;

    boost::asio::local::stream_protocol::acceptor acceptor_;
    handler_t handler_;
    // Re-arms the accept after the process or the system ran out of
    // descriptors, or the reserve kept for the store was reached; an immediate
    // retry would spin on the still-pending connection.
    boost::asio::steady_timer retry_timer_;
    // True while a run of descriptor shortages lasts, so that only its first
    // failure is logged as a Warning.
    bool short_of_descriptors_ = false;
    // Connections closed at once for one cause since its last Warning; `summarising` from its
    // first Warning until a summary time passes without one.
    struct refusals_t {
        bool summarising = false;
        std::uint64_t count = 0;
    };
    refusals_t share_refusals_;
    // Root's connections stop at the cap, other users' short of it.
    refusals_t cap_refusals_;
    refusals_t root_cap_refusals_;
    // Runs while either cause is summarised.
    boost::asio::steady_timer refusal_timer_;
    bool summarising_refusals_ = false;
    // Set by stop(), which removed the socket file already.
    bool stopped_ = false;
    // The socket file as bound; owns_file_ until it has been removed.
    bool owns_file_ = false;
    dev_t file_device_ = 0;
    ino_t file_inode_ = 0;
};

}  // namespace ty
