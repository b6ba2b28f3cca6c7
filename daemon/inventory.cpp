#include "daemon/inventory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/acceptor.h"
#include "daemon/client_tie.h"
#include "daemon/keeld.h"
#include "daemon/postd_tie.h"
#include "daemon/run_as_user.h"
#include "daemon/stat_collector.h"
#include "error.pb.h"
#include "event.pb.h"
#include "framework/error.h"
#include "framework/log.h"
#include "framework/log_factory.h"
#include "framework/ownership.h"
#include "framework/user.h"
#include "store/event_store.h"

namespace ty {

namespace {

inventory_t* current_inventory = nullptr;

void add_signal(boost::asio::signal_set& signals, int number) {
    boost::system::error_code ec;
    signals.add(number, ec);
    if (ec)
        throw boost::system::system_error(ec, "add");
}

// AUTO leaves the choice of target to us: the system log, with the facility and ident that the
// settings give. The process always has a log.
cf_log_ptr_t make_configured_log(const ov::Log& settings) {
    switch (settings.type()) {
        case ov::Log::SYSLOG:
        case ov::Log::FILE:
        case ov::Log::STDERR:
            return cf_make_log(settings, cf_log_hook_t(), cf_log_hook_t());
        default:
            break;
    }
    ov::Log system_log = settings;
    system_log.set_type(ov::Log::SYSLOG);
    return cf_make_log(system_log, cf_log_hook_t(), cf_log_hook_t());
}

// The store would refuse a path that is not a directory without saying why.
void check_store_dir(const boost::filesystem::path& dir,
                     const boost::filesystem::file_status& status) {
    if (boost::filesystem::exists(status) && !boost::filesystem::is_directory(status))
        throw boost::filesystem::filesystem_error(
            "var_lib_dir", dir,
            boost::system::errc::make_error_code(boost::system::errc::not_a_directory));
}

void check_store_dir(const boost::filesystem::path& dir) {
    boost::system::error_code ignored;
    check_store_dir(dir, boost::filesystem::status(dir, ignored));
}

// Creates the store directory when missing; its parent must exist.
void make_store_dir(const boost::filesystem::path& dir) {
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(dir, ec);
    if (!ec) {
        check_store_dir(dir, status);
        return;
    }
    if (ec != boost::system::errc::no_such_file_or_directory)
        throw boost::filesystem::filesystem_error("status", dir, ec);
    if (::mkdir(dir.c_str(), 0777) != 0)
        throw boost::filesystem::filesystem_error(
            "create_directory", dir,
            boost::system::error_code(errno, boost::system::system_category()));
}

bool is_permission_failure(const boost::system::error_code& ec) {
    return ec == boost::system::errc::permission_denied ||
           ec == boost::system::errc::operation_not_permitted;
}

}  // namespace

inventory_t::inventory_t()
    : start_uid_(::getuid()), hangup_signals_(io_context_), termination_signals_(io_context_) {
    add_signal(hangup_signals_, SIGHUP);
    add_signal(termination_signals_, SIGTERM);
    add_signal(termination_signals_, SIGINT);
    wait_sighup();
    wait_sigterm();
    current_inventory = this;
}

inventory_t::~inventory_t() {
    if (keeld_ && keeld_->socket()) {
        boost::system::error_code ignored;
        keeld_->socket()->close(ignored);
    }
    // In reverse order of declaration, as the members would go by themselves;
    // spelled out because the order is what keeps the store's worker, the
    // listeners' socket files and the connections safe. The io_context goes
    // next to last, destroying the pending operations with the last references
    // to the connections and listeners; the connection limits after it.
    keeld_.reset();
    store_.reset();
    postd_listener_.reset();
    client_listener_.reset();
    stat_collector_.reset();
    config_.reset();
    if (current_inventory == this)
        current_inventory = nullptr;
}

inventory_t* inventory_t::current() {
    return current_inventory;
}

store::event_store_t& inventory_t::request_store(const char* word) {
    store::event_store_t* store = event_store();
    if (!store)
        throw boost::system::system_error(ov::EC_INVALID_STATE, word);
    return *store;
}

void inventory_t::replace_event_store(std::unique_ptr<store::event_store_t> store) {
    std::swap(store_, store);
    // The event loop waits for the request the old store is running, never for its queue.
    if (store && store_)
        store->hand_over_to(*store_);
}

void inventory_t::run(int fd) {
    cf_io_thread.bind();
    keeld_ = keeld_t::create(io_context_, fd);
    keeld_->first_config.connect_extended(
        [this](const boost::signals2::connection& self, const ov::TallyDConfig& config) {
            cf_io_thread.check();
            self.disconnect();
            init_context(config);
        });
    keeld_->config_changed.connect([this](const ov::TallyDConfig& config) {
        cf_io_thread.check();
        change_context(config);
    });
    keeld_->unexpected_app_termination.connect(
        [this](const UnexpectedAppTermination& record) { on_unexpected_app_termination(record); });
    io_context_.run();
}

void inventory_t::init_context(const ov::TallyDConfig& config) {
    std::optional<cf_user_t> user;
    try {
        CF_LOG(cf_log_debug, "Context ready");
        user = cf_resolve_user(config.run_as_user());
        cf_log_threshold = cf_log_level_from_config(config.log_level());
        const bool switch_user = user->uid != start_uid_;
        // Made before the switch, so that the user can still write to it.
        if (config.actual_log().type() == ov::Log::FILE && switch_user)
            cf_create_owned_file(*user, config.actual_log().path(), 0600);
        cf_install_log(make_configured_log(config.actual_log()));

        // Sockets and the store directory are made with the starting user's
        // rights, before the switch.
        client_listener_ = make_client_listener(config.client_socket_path());
        postd_listener_ = make_postd_listener(config.postd_socket_path());
        make_store_dir(config.var_lib_dir());

        if (switch_user) {
            take_ownership(*user, config.var_lib_dir());
            switch_to_user(*user, config.run_as_user());
            CF_LOG(cf_log_debug, "Run as user " + cf_user_to_string(*user));
        }

        store_ = std::make_unique<store::event_store_t>(io_context_, config.var_lib_dir());
        config_ = config;
        store_->set_max_event_store_size(config_->max_event_store_size());
        auto collector = std::make_unique<stat_collector_t>(io_context_, *keeld_);
        std::swap(stat_collector_, collector);
        client_listener_->start();
        postd_listener_->start();
    } catch (const std::exception& e) {
        CF_LOG(cf_log_error, cf_exception_text(e));
        if (user && user->uid != start_uid_ && is_permission_failure(cf_exception_error_code(e)))
            CF_LOG(cf_log_error, "Can not run as user " + cf_user_to_string(*user));
        throw ov::EC_BAD_CONFIG;
    }
}

void inventory_t::change_context(const ov::TallyDConfig& config) {
    CF_LOG(cf_log_debug, "Config changed");
    const ov::TallyDConfig old = config_.value_or(ov::TallyDConfig());
    config_ = config;
    const ov::TallyDConfig& held = *config_;
    try {
        const cf_user_t user = cf_resolve_user(held.run_as_user());
        if (::getuid() != user.uid) {
            CF_LOG(cf_log_notice, "Will restart for config changes to take effect");
            throw ov::EC_OK;
        }
        cf_log_threshold = cf_log_level_from_config(held.log_level());
        cf_install_log(make_configured_log(held.actual_log()));
        if (held.var_lib_dir() != old.var_lib_dir()) {
            check_store_dir(held.var_lib_dir());
            auto fresh = std::make_unique<store::event_store_t>(io_context_, held.var_lib_dir());
            // In force before the events queued on the old store arrive.
            fresh->set_max_event_store_size(held.max_event_store_size());
            replace_event_store(std::move(fresh));
        } else {
            store_->set_max_event_store_size(held.max_event_store_size());
        }
        if (held.client_socket_path() != old.client_socket_path())
            replace_listener(client_listener_, held.client_socket_path(), true);
        if (held.postd_socket_path() != old.postd_socket_path())
            replace_listener(postd_listener_, held.postd_socket_path(), false);
    } catch (const std::exception& e) {
        // After the switch the user may lack rights that the starting user
        // had; a restart by KeelD applies the configuration from the start.
        if (start_uid_ != ::getuid() &&
            cf_exception_error_code(e) == boost::system::errc::permission_denied) {
            CF_LOG(cf_log_debug, std::string("Apply config: ") + cf_exception_text(e));
            throw ov::EC_OK;
        }
        CF_LOG(cf_log_error, cf_exception_text(e));
        throw ov::EC_BAD_CONFIG;
    }
}

void inventory_t::replace_listener(std::shared_ptr<acceptor_t>& listener, const std::string& path,
                                   bool client) {
    // The old listener is stopped and its socket file removed before the new
    // one binds: the two paths may name the same file.
    if (listener) {
        listener->stop();
        listener.reset();
    }
    listener = client ? make_client_listener(path) : make_postd_listener(path);
    listener->start();
}

std::shared_ptr<acceptor_t> inventory_t::make_client_listener(const std::string& path) {
    return acceptor_t::create(
        io_context_,
        [this](const std::shared_ptr<socket_t>& socket) { client_tie_t::create(*this, socket); },
        path, &connection_limits_.client_socket_admission());
}

std::shared_ptr<acceptor_t> inventory_t::make_postd_listener(const std::string& path) {
    return acceptor_t::create(
        io_context_,
        [this](const std::shared_ptr<socket_t>& socket) { postd_tie_t::create(*this, socket); },
        path, &connection_limits_.postd_socket_admission());
}

void inventory_t::on_unexpected_app_termination(const UnexpectedAppTermination& record) {
    // KeelD may forward a record before it has sent the first configuration.
    if (!store_) {
        CF_LOG(cf_log_debug, "Unexpected application termination dropped: no store yet");
        return;
    }
    store_->insert_event(record, store::event_store_t::insert_callback_t());
}

void inventory_t::wait_sighup() {
    hangup_signals_.async_wait([this](const boost::system::error_code& ec, int) { on_sighup(ec); });
}

void inventory_t::on_sighup(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        throw boost::system::system_error(ec, "SIGHUP");
    CF_LOG(cf_log_notice, "SIGHUP received, config will be ordered from KeelD");
    if (keeld_)
        keeld_->request_config();
    wait_sighup();
}

void inventory_t::wait_sigterm() {
    termination_signals_.async_wait(
        [this](const boost::system::error_code& ec, int) { on_sigterm(ec); });
}

void inventory_t::on_sigterm(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        throw boost::system::system_error(ec, "SIGTERM");
    CF_LOG(cf_log_notice, "Termination signal received, exiting...");
    throw ov::EC_APP_TERMINATED;
}

}  // namespace ty
