#include "daemon/postd_tie.h"

#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/connection_budget.h"
#include "daemon/connection_end.h"
#include "daemon/connection_name.h"
#include "daemon/inventory.h"
#include "daemon/stat_collector.h"
#include "framework/error.h"
#include "framework/log.h"
#include "store/event_store.h"
#include "tallyd_postd_ipc.pb.h"

namespace ty {

std::uint32_t postd_tie_t::next_id = 0;
std::uint64_t postd_tie_t::queued_insert_bytes_ = 0;
std::set<postd_tie_t*> postd_tie_t::held_;

postd_tie_t::postd_tie_t(inventory_t& inventory)
    : inventory_(inventory), name_(connection_name("PostD 0x", ++next_id)) {
    if (cf_log_threshold <= cf_log_debug)
        log(cf_log_debug, "Created");
    postd_connections_signal(+1);
}

postd_tie_t::~postd_tie_t() {
    held_.erase(this);
    if (cf_log_threshold <= cf_log_debug)
        log(cf_log_debug, "Destroyed");
    postd_connections_signal(-1);
}

std::shared_ptr<postd_tie_t> postd_tie_t::create(inventory_t& inventory,
                                                 const std::shared_ptr<socket_t>& socket) {
    std::shared_ptr<postd_tie_t> tie(new postd_tie_t(inventory));
    tie->socket_ = socket;
    tie->set_input_budget(&connection_input_budget());
    tie->read_header();
    return tie;
}

std::shared_ptr<cf_ipc_link_t> postd_tie_t::shared_link() {
    return shared_from_this();
}

void postd_tie_t::message_received(google::protobuf::io::ZeroCopyInputStream* stream) {
    try {
        handle_message(stream);
    } catch (const std::exception& e) {
        if (cf_log_threshold <= cf_log_warning)
            log(cf_log_warning, cf_exception_text(e));
        close();
    }
}

// One insert from its hand-over to the store until its completion has run or
// has been dropped uncalled: a store that moves to a new file or is replaced
// drops the completions it has not run yet. Without counting those, a held
// connection would wait for them for ever. A dropped completion goes while
// the store is torn down, so it is counted from a handler of its own.
class postd_tie_t::insert_ticket_t {
public:
    insert_ticket_t(std::shared_ptr<postd_tie_t> tie, std::uint64_t bytes)
        : tie_(std::move(tie)), bytes_(bytes) {
        ++tie_->inserts_in_flight_;
        queued_insert_bytes_ += bytes_;
    }

    ~insert_ticket_t() {
        if (completed_)
            return;
        const auto executor = tie_->socket_->get_executor();
        boost::asio::post(
            executor, [tie = std::move(tie_), bytes = bytes_] { tie->insert_completed(bytes); });
    }

    insert_ticket_t(const insert_ticket_t&) = delete;
    insert_ticket_t& operator=(const insert_ticket_t&) = delete;

    void complete(const std::exception_ptr& e) {
        completed_ = true;
        if (e && cf_log_threshold <= cf_log_debug)
            tie_->log(cf_log_debug, "Cannot insert event: " + cf_exception_ptr_text(e));
        tie_->insert_completed(bytes_);
    }

private:
    std::shared_ptr<postd_tie_t> tie_;
    std::uint64_t bytes_;
    bool completed_ = false;
};

void postd_tie_t::handle_message(google::protobuf::io::ZeroCopyInputStream* stream) {
    ty::PostD2TallyDMessage message;
    // Fails also without a tag, with an undefined tag value, or with an
    // incomplete event; a parsed message is therefore always EVENT_NOTIFICATION.
    if (!message.ParseFromZeroCopyStream(stream))
        throw boost::system::system_error(ov::EC_BAD_MESSAGE_FORMAT);
    if (!message.has_event())
        throw boost::system::system_error(ov::EC_INVALID_ARGUMENT, "EVENT_NOTIFICATION");
    if (cf_log_threshold <= cf_log_debug)
        log(cf_log_debug, "--> EVENT_NOTIFICATION");
    // The completion keeps the connection (and its name) alive until the
    // insert is done, even when PostD has gone meanwhile.
    store::event_store_t& store = inventory_.request_store("EVENT_NOTIFICATION");
    const auto bytes = static_cast<std::uint64_t>(stream->ByteCount());
    auto ticket = std::make_shared<insert_ticket_t>(shared_from_this(), bytes);
    // The parsed message is not needed any more: its event moves on rather than being copied.
    store.insert_event(std::move(*message.mutable_event()),
                       [ticket](const std::exception_ptr& e) { ticket->complete(e); });
}

bool postd_tie_t::hold_reading() {
    const bool hold = inserts_in_flight_ >= max_inserts_in_flight ||
                      queued_insert_bytes_ > max_queued_insert_bytes;
    if (hold)
        held_.insert(this);
    return hold;
}

// Resumed at half the bounds, so that a burst is read in batches rather than one frame per
// completed insert.
bool postd_tie_t::may_resume() const {
    return inserts_in_flight_ <= max_inserts_in_flight / 2 &&
           queued_insert_bytes_ <= max_queued_insert_bytes / 2;
}

void postd_tie_t::insert_completed(std::uint64_t bytes) {
    --inserts_in_flight_;
    queued_insert_bytes_ -= bytes;
    resume_held();
}

void postd_tie_t::resume_held() {
    for (auto it = held_.begin(); it != held_.end();) {
        postd_tie_t* const tie = *it;
        if (!tie->may_resume()) {
            ++it;
            continue;
        }
        it = held_.erase(it);
        if (tie->is_open())
            tie->resume_reading();
    }
}

void postd_tie_t::input_limit_reached(std::uint64_t held, std::uint64_t total) {
    log_input_limit(name_, held, total);
    close();
}

void postd_tie_t::error_occurred(const boost::system::error_code& ec) {
    log_connection_end(name_, ec);
    close();
}

void postd_tie_t::close() {
    close_connection_socket(socket_.get());
}

void postd_tie_t::log(int level, const std::string& text) const {
    cf_log(level, name_ + ": " + text);
}

}  // namespace ty
