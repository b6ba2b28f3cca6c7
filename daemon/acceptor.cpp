#include "daemon/acceptor.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/connection_limits.h"
#include "daemon/peer_user.h"
#include "framework/log.h"

namespace ty {

namespace {

constexpr int listen_backlog = 128;
constexpr std::chrono::milliseconds descriptor_retry_delay{100};
constexpr std::chrono::seconds refusal_summary_time{10};

boost::system::error_code last_system_error() {
    return boost::system::error_code(errno, boost::system::system_category());
}

// "Server on \"path\"" followed by the given tail, quoted the way paths are
// printed everywhere in the log.
std::string server_text(const boost::filesystem::path& path, const std::string& tail) {
    std::ostringstream text;
    text << "Server on " << path << tail;
    return text.str();
}

}  // namespace

// The admission of a listener made without one, and the descriptors it counts.
struct acceptor_t::own_admission_t {
    own_admission_t()
        : admission(descriptors, connection_limits_t::reserved_descriptors,
                    connection_limits_t::max_socket_connections,
                    connection_limits_t::root_connections) {}

    descriptor_reserve_t descriptors;
    socket_admission_t admission;
};

// An accepted socket and its admission, handed out as the socket alone: the admission goes
// when the connection lets the socket go.
struct acceptor_t::accepted_t {
    accepted_t(const boost::asio::any_io_executor& executor, std::shared_ptr<own_admission_t> own)
        : own_admission(std::move(own)), socket(executor) {}

    // Outlives the ticket that refers to it.
    std::shared_ptr<own_admission_t> own_admission;
    std::optional<socket_admission_t::ticket_t> ticket;
    socket_t socket;
};

std::shared_ptr<acceptor_t> acceptor_t::create(boost::asio::io_context& io, handler_t handler,
                                               boost::filesystem::path path,
                                               socket_admission_t* admission) {
    return std::make_shared<acceptor_t>(private_tag{}, io, std::move(handler), std::move(path),
                                        admission);
}

acceptor_t::acceptor_t(private_tag, boost::asio::io_context& io, handler_t handler,
                       boost::filesystem::path path, socket_admission_t* admission)
    : path_(std::move(path)),
      own_admission_(admission ? nullptr : std::make_shared<own_admission_t>()),
      admission_(admission ? admission : &own_admission_->admission),
      acceptor_(io),
      handler_(std::move(handler)),
      retry_timer_(io),
      refusal_timer_(io) {
    const std::string& native = path_.native();

    // A leftover socket file of an earlier run would make bind fail.
    ::unlink(native.c_str());

    boost::system::error_code ec;
    acceptor_.open(boost::asio::local::stream_protocol(), ec);
    if (ec)
        throw boost::system::system_error(ec, "open");

    sockaddr_un address{};
    if (native.size() > sizeof address.sun_path - 1)
        throw boost::system::system_error(
            boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.data(), native.size());
    // The family field and the path bytes, without a terminating zero.
    const auto length = static_cast<socklen_t>(sizeof address.sun_family + native.size());
    if (::bind(acceptor_.native_handle(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
        throw boost::filesystem::filesystem_error("bind", path_, last_system_error());

    // Every local user may connect, whatever the umask was at bind time.
    if (::chmod(native.c_str(), 0666) != 0) {
        const boost::system::error_code chmod_error = last_system_error();
        // Leave no half-made socket file behind.
        if (!native.empty())
            ::unlink(native.c_str());
        throw boost::filesystem::filesystem_error("chmod", path_, chmod_error);
    }
    struct stat bound {};
    if (::lstat(native.c_str(), &bound) == 0) {
        file_device_ = bound.st_dev;
        file_inode_ = bound.st_ino;
        owns_file_ = true;
    }
}

acceptor_t::~acceptor_t() {
    // Still open here, so the inode cannot have been reused. After stop() the socket is closed and
    // the file was dealt with then.
    if (!stopped_)
        remove_own_file();
    CF_LOG(cf_log_debug, server_text(path_, " destroyed"));
}

void acceptor_t::start() {
    if (::listen(acceptor_.native_handle(), listen_backlog) != 0)
        throw boost::system::system_error(last_system_error(), "listen");
    accept();
    CF_LOG(cf_log_info, server_text(path_, " started"));
}

void acceptor_t::stop() {
    if (!acceptor_.is_open())
        return;
    stopped_ = true;
    // Removed now, not when the last reference goes, and before the socket is
    // closed, while the inode recorded at bind cannot belong to another file.
    remove_own_file();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    refusal_timer_.cancel();
    CF_LOG(cf_log_info, server_text(path_, " stopped"));
}

void acceptor_t::remove_own_file() {
    struct stat current {};
    if (owns_file_ && ::lstat(path_.c_str(), &current) == 0 && current.st_dev == file_device_ &&
        current.st_ino == file_inode_)
        ::unlink(path_.c_str());
    owns_file_ = false;
}

void acceptor_t::accept() {
    if (stopped_)
        return;
    // A connection that would leave too few descriptors free waits in the backlog.
    if (!admission_->room_for_connection()) {
        wait_for_descriptors("fewer than " + std::to_string(admission_->reserve()) +
                             " descriptors are free, accepting again when more are");
        return;
    }
    auto self = shared_from_this();
    auto accepted = std::make_shared<accepted_t>(acceptor_.get_executor(), own_admission_);
    acceptor_.async_accept(accepted->socket, [self, accepted](const boost::system::error_code& ec) {
        self->on_accepted(accepted, ec);
    });
}

void acceptor_t::on_accepted(const std::shared_ptr<accepted_t>& accepted,
                             const boost::system::error_code& ec) {
    // A completion already on its way when the listener stopped: the
    // connection it accepted is served, but nothing is armed again, and a
    // failure is only the closing itself.
    if (stopped_) {
        if (!ec)
            admit(accepted);
        return;
    }
    if (!ec) {
        if (short_of_descriptors_) {
            short_of_descriptors_ = false;
            CF_LOG(cf_log_info, server_text(path_, " accepts connections again"));
        }
        admit(accepted);
        accept();
        return;
    }
    if (ec == boost::system::errc::operation_canceled)
        return;
    if (ec == boost::system::errc::invalid_argument) {
        accept();
        return;
    }
    // Running out of descriptors is transient, and both sockets are open to
    // every local user: ending the process here would let anyone stop the
    // daemon by holding connections open.
    if (ec == boost::system::errc::too_many_files_open ||
        ec == boost::system::errc::too_many_files_open_in_system) {
        wait_for_descriptors("accept: " + ec.message() +
                             ", accepting again every 100 ms until it succeeds");
        return;
    }
    throw boost::system::system_error(ec, "Server: accept");
}

void acceptor_t::admit(const std::shared_ptr<accepted_t>& accepted) {
    boost::system::error_code error;
    const uid_t user = peer_user(accepted->socket.native_handle(), error);
    if (error) {
        // Without its user the connection cannot be counted against a share.
        CF_LOG(cf_log_warning,
               server_text(path_, ": SO_PEERCRED: " + error.message() + ", connection closed"));
        return;
    }
    auto ticket = admission_->admit(user);
    if (!ticket) {
        refused(user, admission_->refusal(user));
        return;
    }
    accepted->ticket.emplace(std::move(*ticket));
    // The handler gets the socket alone; it keeps the admission alive with it.
    handler_(std::shared_ptr<socket_t>(accepted, &accepted->socket));
}

void acceptor_t::refused(uid_t uid, socket_admission_t::refusal_t cause) {
    const bool for_share = cause == socket_admission_t::refusal_t::user_share;
    refusals_t& refusals = for_share  ? share_refusals_
                           : uid == 0 ? root_cap_refusals_
                                      : cap_refusals_;
    if (refusals.summarising) {
        ++refusals.count;
        return;
    }
    refusals.summarising = true;
    if (for_share) {
        CF_LOG(cf_log_warning,
               server_text(path_, ": user " + std::to_string(uid) + " holds " +
                                      std::to_string(admission_->connections_of(uid)) +
                                      " connections, its share; further connections of users "
                                      "over their share are closed at once"));
    } else {
        CF_LOG(cf_log_warning,
               server_text(path_, ": " + std::to_string(admission_->connections()) +
                                      " connections, its cap" +
                                      (uid != 0 ? " for users other than root" : "") +
                                      "; further connections over it are closed at once"));
    }
    if (!summarising_refusals_) {
        summarising_refusals_ = true;
        summarise_refusals();
    }
}

void acceptor_t::summarise_refusals() {
    refusal_timer_.expires_after(refusal_summary_time);
    auto self = shared_from_this();
    refusal_timer_.async_wait([self](const boost::system::error_code& wait_ec) {
        if (wait_ec == boost::asio::error::operation_aborted || !self->acceptor_.is_open())
            return;
        if (wait_ec)
            throw boost::system::system_error(wait_ec, "Server: refusal summary");
        const auto summarise = [&self](refusals_t& refusals, const char* text) {
            if (refusals.count == 0) {
                refusals.summarising = false;
                return;
            }
            CF_LOG(cf_log_warning,
                   server_text(self->path_, ": " + std::to_string(refusals.count) + text));
            refusals.count = 0;
        };
        summarise(self->share_refusals_,
                  " more connections of users over their share closed at once");
        summarise(self->cap_refusals_,
                  " more connections of users other than root over the cap closed at once");
        summarise(self->root_cap_refusals_,
                  " more connections of root over the cap closed at once");
        self->summarising_refusals_ = self->share_refusals_.summarising ||
                                      self->cap_refusals_.summarising ||
                                      self->root_cap_refusals_.summarising;
        if (self->summarising_refusals_)
            self->summarise_refusals();
    });
}

void acceptor_t::wait_for_descriptors(const std::string& reason) {
    if (!short_of_descriptors_) {
        short_of_descriptors_ = true;
        CF_LOG(cf_log_warning, server_text(path_, ": " + reason));
    }
    retry_timer_.expires_after(descriptor_retry_delay);
    auto self = shared_from_this();
    retry_timer_.async_wait([self](const boost::system::error_code& wait_ec) {
        // Cancelled by stop(): the listener is shutting down.
        if (wait_ec == boost::asio::error::operation_aborted || !self->acceptor_.is_open())
            return;
        if (wait_ec)
            throw boost::system::system_error(wait_ec, "Server: accept retry");
        self->accept();
    });
}

}  // namespace ty
