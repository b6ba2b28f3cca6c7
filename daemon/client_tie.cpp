#include "daemon/client_tie.h"

#include <set>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/connection_end.h"
#include "daemon/connection_limits.h"
#include "daemon/connection_name.h"
#include "daemon/inventory.h"
#include "daemon/notification_frame.h"
#include "daemon/peer_user.h"
#include "daemon/stat_collector.h"
#include "framework/error.h"
#include "framework/log.h"
#include "framework/memory_release.h"

namespace ty {

std::uint32_t client_tie_t::next_id = 0;

namespace {

const std::string& server_tag_name(ty::ServerMessage::ServerMessageTag tag) {
    return ty::ServerMessage::ServerMessageTag_Name(tag);
}

bool is_size_error(const boost::system::system_error& e) {
    return e.code() == ov::EC_BAD_MESSAGE_SIZE;
}

// Gives the free memory back to the system once a large result is gone: the result was built
// on the database worker, in blocks that stay with the worker's allocator arena when they are
// freed here. Declared before the result, so that it goes after it.
class result_release_t {
public:
    static constexpr std::uint64_t large_result_bytes = 4 << 20;

    explicit result_release_t(std::uint64_t bytes) : large_(bytes >= large_result_bytes) {}
    ~result_release_t() {
        if (large_)
            cf_return_free_memory();
    }
    result_release_t(const result_release_t&) = delete;
    result_release_t& operator=(const result_release_t&) = delete;

private:
    bool large_;
};

// A load by filter; with `filter` and `limit` any ids are ignored.
bool by_filter(const ty::ClientMessage& request) {
    return request.has_filter() && request.has_limit();
}

// The encoded size of loaded events, as the store found it when it bounded the load.
std::uint64_t cached_size(const store::event_store_t::events_t& events) {
    std::uint64_t bytes = 0;
    for (const ty::Event& event : events)
        bytes += static_cast<std::uint64_t>(event.GetCachedSize());
    return bytes;
}

}  // namespace

// One request of this connection from its hand-over to the store until the last copy of its
// callback is gone: answered, skipped, or dropped with a store that stopped. Only then are the
// connection's slot and the request's place in the store's queue free again. The ticket may go
// on the database worker, so it only posts, and it holds the connection weakly: a request never
// keeps a client alive. The place outlives the connection: the inventory's limits outlive the
// event loop.
class client_tie_t::store_ticket_t {
public:
    explicit store_ticket_t(const std::shared_ptr<client_tie_t>& tie) REQUIRES(cf_io_thread)
        : tie_(tie),
          executor_(tie->socket_->get_executor()),
          admission_(&tie->limits_.client_admission()),
          owns_place_(tie->place_taken_) {
        ++tie->store_requests_;
        tie->place_taken_ = false;
    }
    ~store_ticket_t() {
        boost::asio::post(
            executor_, [tie = std::move(tie_), admission = admission_, owns_place = owns_place_] {
                cf_io_thread.check();
                if (owns_place)
                    admission->leave();
                if (const auto self = tie.lock())
                    self->store_request_done();
            });
    }
    store_ticket_t(const store_ticket_t&) = delete;
    store_ticket_t& operator=(const store_ticket_t&) = delete;

private:
    std::weak_ptr<client_tie_t> tie_;
    socket_t::executor_type executor_;
    client_admission_t* admission_;
    bool owns_place_;
};

client_tie_t::client_tie_t(inventory_t& inventory, uid_t peer_user)
    : client_admission_t::waiter_t(peer_user),
      inventory_(inventory),
      limits_(inventory.connection_limits()),
      user_(peer_user),
      name_(connection_name("Client 0x", ++next_id)),
      requester_token_(std::make_shared<const int>(0)),
      output_progress_(connection_limits_t::output_rule()),
      frame_watch_(connection_limits_t::frame_rule()) {
    CF_LOG_TO(log, cf_log_debug, "Created");
    client_connections_signal(+1);
}

client_tie_t::~client_tie_t() {
    unsubscribe();
    limits_.client_admission().withdraw(*this);
    give_back_place();
    release_output();
    limits_.client_output().account(user_, counted_output_, 0);
    limits_.client_output().account_own(counted_own_output_, 0);
    limits_.client_frame_holders().erase(this);
    limits_.client_admission().admit();
    CF_LOG_TO(log, cf_log_debug, "Destroyed");
    client_connections_signal(-1);
}

std::shared_ptr<client_tie_t> client_tie_t::create(inventory_t& inventory,
                                                   const std::shared_ptr<socket_t>& socket) {
    cf_io_thread.check();
    boost::system::error_code error;
    const uid_t user = peer_user(socket->native_handle(), error);
    std::shared_ptr<client_tie_t> tie(new client_tie_t(inventory, user));
    if (error)
        CF_LOG_TO(tie->log, cf_log_warning,
                  "SO_PEERCRED: " + error.message() +
                      "; its requests take their turns as those of an unknown user");
    tie->socket_ = socket;
    tie->set_input_budget(&tie->limits_.client_input_budget(), user);
    tie->read_header();
    return tie;
}

std::shared_ptr<cf_ipc_link_t> client_tie_t::shared_link() {
    return shared_from_this();
}

void client_tie_t::message_received(google::protobuf::io::ZeroCopyInputStream* stream) {
    cf_io_thread.check();
    try {
        ty::ClientMessage request;
        // Fails also without a tag and with a tag number outside the enum.
        if (!request.ParseFromZeroCopyStream(stream))
            throw boost::system::system_error(ov::EC_BAD_MESSAGE_FORMAT);
        // Refused before it waits for a place: a place is no use to it.
        if (const char* word = missing_field(request)) {
            log_arrival(request);
            throw boost::system::system_error(ov::EC_INVALID_ARGUMENT, word);
        }
        if (needs_store(request) && !take_store_place()) {
            // Read again when its turn comes; nothing after it is read meanwhile.
            keep_message();
            return;
        }
        handle_request(request);
    } catch (const std::exception& e) {
        CF_LOG_TO(log, cf_log_warning, cf_exception_text(e));
        close();
    }
    give_back_place();
}

bool client_tie_t::needs_store(const ty::ClientMessage& request) const {
    switch (request.tag()) {
        case ty::ClientMessage::SUBSCRIBE_TO_EVENTS:
            return false;
        case ty::ClientMessage::REMOVE_EVENTS:
        case ty::ClientMessage::ACCEPT_EVENTS:
            return request.event_ids_size() > 0;
        case ty::ClientMessage::LOAD_EVENTS_REQUEST:
        case ty::ClientMessage::LOAD_EVENT_IDS_REQUEST:
        case ty::ClientMessage::LOAD_EVENT_REPORT_REQUEST:
            // The loads of a client that has gone are not run.
            return !peer_gone_;
    }
    return true;
}

bool client_tie_t::waits_for_itself() const {
    return store_requests_ >= connection_limits_t::max_store_requests ||
           (!peer_gone_ && output_size() > connection_limits_t::output_hold_bytes);
}

bool client_tie_t::take_store_place() {
    if (waits_for_itself()) {
        // A place given meanwhile goes to the next connection; this one asks again later.
        give_back_place();
        return false;
    }
    if (!place_taken_)
        place_taken_ = limits_.client_admission().enter(*this);
    return place_taken_;
}

void client_tie_t::give_back_place() {
    if (!place_taken_)
        return;
    place_taken_ = false;
    limits_.client_admission().leave();
}

void client_tie_t::admitted() {
    // Called by the admission, which the analysis does not follow.
    cf_io_thread.check();
    place_taken_ = true;
    resume_reading();
    watch_frame();
}

store::event_store_t::requester_t client_tie_t::requester() const {
    return std::weak_ptr<const void>(requester_token_);
}

std::shared_ptr<client_tie_t::store_ticket_t> client_tie_t::store_ticket() {
    return std::make_shared<store_ticket_t>(shared_from_this());
}

const char* client_tie_t::missing_field(const ty::ClientMessage& request) {
    switch (request.tag()) {
        case ty::ClientMessage::SUBSCRIBE_TO_EVENTS:
        case ty::ClientMessage::REMOVE_EVENTS:
        case ty::ClientMessage::ACCEPT_EVENTS:
            return nullptr;
        case ty::ClientMessage::LOAD_EVENTS_REQUEST:
            return !request.has_serial() || (!by_filter(request) && request.event_ids_size() == 0)
                       ? "LOAD_EVENTS_REQUEST"
                       : nullptr;
        case ty::ClientMessage::LOAD_EVENT_IDS_REQUEST:
            return !request.has_serial() || !request.has_filter() ? "LOAD_EVENT_IDS_REQUEST"
                                                                  : nullptr;
        case ty::ClientMessage::LOAD_EVENT_REPORT_REQUEST:
            return !request.has_serial() || !request.has_report_filter()
                       ? "LOAD_EVENT_REPORT_REQUEST"
                       : nullptr;
    }
    return nullptr;
}

void client_tie_t::log_arrival(const ty::ClientMessage& request) const {
    CF_LOG_TO(log, cf_log_debug, "--> " + ty::ClientMessage::ClientMessageTag_Name(request.tag()));
}

void client_tie_t::handle_request(ty::ClientMessage& request) {
    log_arrival(request);

    const std::weak_ptr<client_tie_t> weak = weak_from_this();
    switch (request.tag()) {
        case ty::ClientMessage::SUBSCRIBE_TO_EVENTS:
            subscribe();
            break;
        case ty::ClientMessage::REMOVE_EVENTS:
            if (request.event_ids_size() > 0)
                inventory_.request_store("REMOVE_EVENTS")
                    .remove_events(request.event_ids(),
                                   [ticket = store_ticket()](const std::exception_ptr&) {});
            break;
        case ty::ClientMessage::ACCEPT_EVENTS:
            if (request.event_ids_size() > 0)
                inventory_.request_store("ACCEPT_EVENTS")
                    .accept_events(request.event_ids(),
                                   [ticket = store_ticket()](const std::exception_ptr&) {});
            break;
        case ty::ClientMessage::LOAD_EVENTS_REQUEST: {
            // Nobody is left to read the answer.
            if (peer_gone_)
                break;
            store::event_store_t& store = inventory_.request_store("LOAD_EVENTS_REQUEST");
            const std::uint64_t serial = request.serial();
            auto callback = [weak, serial, ticket = store_ticket()](const std::exception_ptr& e,
                                                                    events_t events) {
                on_events_loaded(weak, serial, e, std::move(events));
            };
            if (by_filter(request)) {
                store.load_events(std::move(*request.mutable_filter()), request.limit(),
                                  request.event_id_lt(), std::move(callback), requester());
            } else {
                store.load_events(request.event_ids(), std::move(callback), requester());
            }
            break;
        }
        case ty::ClientMessage::LOAD_EVENT_IDS_REQUEST: {
            if (peer_gone_)
                break;
            const std::uint64_t serial = request.serial();
            inventory_.request_store("LOAD_EVENT_IDS_REQUEST")
                .load_event_ids(
                    std::move(*request.mutable_filter()),
                    [weak, serial, ticket = store_ticket()](const std::exception_ptr& e,
                                                            ids_t ids) {
                        on_event_ids_loaded(weak, serial, e, std::move(ids));
                    },
                    requester());
            break;
        }
        case ty::ClientMessage::LOAD_EVENT_REPORT_REQUEST: {
            if (peer_gone_)
                break;
            const std::uint64_t serial = request.serial();
            inventory_.request_store("LOAD_EVENT_REPORT_REQUEST")
                .load_report(
                    std::move(*request.mutable_report_filter()),
                    [weak, serial, ticket = store_ticket()](const std::exception_ptr& e,
                                                            ty::EventReport report) {
                        on_event_report_loaded(weak, serial, e, std::move(report));
                    },
                    requester());
            break;
        }
    }
}

void client_tie_t::fill_error(ty::ServerMessage& reply, const std::exception_ptr& e) const {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
        if (!is_size_error(error)) {
            cf_fill_error(reply.mutable_error(), e);
            return;
        }
        // The store stopped building a reply that one frame could not carry: the same answer
        // as for a reply refused at sending.
        CF_LOG_TO(
            log, cf_log_warning,
            server_tag_name(reply.tag()) + " replaced by an error: " + cf_exception_text(error));
        cf_fill_error_from_error_code(reply.mutable_error(), error.code());
    } catch (...) {
        cf_fill_error(reply.mutable_error(), e);
    }
}

void client_tie_t::on_events_loaded(const std::weak_ptr<client_tie_t>& weak, std::uint64_t serial,
                                    const std::exception_ptr& e, events_t events) {
    cf_io_thread.check();
    const result_release_t release(cached_size(events));
    // Freed here, before the release, whatever happens to them.
    events_t loaded;
    loaded.Swap(&events);
    const std::shared_ptr<client_tie_t> self = weak.lock();
    if (!self)
        return;
    ty::ServerMessage reply;
    reply.set_tag(ty::ServerMessage::LOAD_EVENTS_RESPONSE);
    reply.set_serial(serial);
    if (e)
        self->fill_error(reply, e);
    else
        reply.mutable_events()->Swap(&loaded);
    if (self->send_response(reply))
        CF_LOG_TO(self->log, cf_log_debug, "<-- LOAD_EVENTS_RESPONSE");
}

void client_tie_t::on_event_ids_loaded(const std::weak_ptr<client_tie_t>& weak,
                                       std::uint64_t serial, const std::exception_ptr& e,
                                       ids_t ids) {
    cf_io_thread.check();
    const std::shared_ptr<client_tie_t> self = weak.lock();
    if (!self)
        return;
    ty::ServerMessage reply;
    reply.set_tag(ty::ServerMessage::LOAD_EVENT_IDS_RESPONSE);
    reply.set_serial(serial);
    if (e)
        self->fill_error(reply, e);
    else
        reply.mutable_event_ids()->Swap(&ids);
    if (self->send_response(reply))
        CF_LOG_TO(self->log, cf_log_debug, "<-- LOAD_EVENT_IDS_RESPONSE");
}

void client_tie_t::on_event_report_loaded(const std::weak_ptr<client_tie_t>& weak,
                                          std::uint64_t serial, const std::exception_ptr& e,
                                          ty::EventReport report) {
    cf_io_thread.check();
    const result_release_t release(report.ByteSizeLong());
    ty::EventReport loaded;
    loaded.Swap(&report);
    const std::shared_ptr<client_tie_t> self = weak.lock();
    if (!self)
        return;
    ty::ServerMessage reply;
    reply.set_tag(ty::ServerMessage::LOAD_EVENT_REPORT_RESPONSE);
    reply.set_serial(serial);
    if (e)
        self->fill_error(reply, e);
    else
        reply.mutable_report()->Swap(&loaded);
    CF_LOG_TO(self->log, cf_log_debug,
              "<-- LOAD_EVENT_REPORT_RESPONSE " + reply.ShortDebugString());
    if (self->send_response(reply))
        CF_LOG_TO(self->log, cf_log_debug, "<-- LOAD_EVENT_REPORT_RESPONSE");
}

void client_tie_t::subscribe() {
    store::event_store_t& store = inventory_.request_store("SUBSCRIBE_TO_EVENTS");
    limits_.notification_frame().attach(store);
    // A connection to a store that has since been replaced reads as not
    // connected, so a new subscription reaches the current store.
    if (!database_error_connection_.connected())
        database_error_connection_ = store.database_error.connect(
            [this](const std::exception_ptr& e) { on_database_error(e); });
    if (!events_added_connection_.connected())
        events_added_connection_ =
            store.events_added.connect([this](const events_t& events) { on_events_added(events); });
    if (!events_removed_connection_.connected())
        events_removed_connection_ =
            store.events_removed.connect([this](const ids_t& ids) { on_events_removed(ids); });
    if (!events_accepted_connection_.connected())
        events_accepted_connection_ =
            store.events_accepted.connect([this](const ids_t& ids) { on_events_accepted(ids); });
}

void client_tie_t::unsubscribe() {
    database_error_connection_.disconnect();
    events_added_connection_.disconnect();
    events_removed_connection_.disconnect();
    events_accepted_connection_.disconnect();
}

void client_tie_t::on_database_error(const std::exception_ptr& e) {
    cf_io_thread.check();
    // After an alarm the client hears nothing more until it subscribes again.
    unsubscribe();
    const bool sent =
        send_notification(ty::ServerMessage::EVENTS_ALARM, [&e](ty::ServerMessage& alarm) {
            if (e)
                cf_fill_error(alarm.mutable_error(), e);
        });
    if (sent)
        CF_LOG_TO(log, cf_log_debug, "<-- EVENTS_ALARM");
}

void client_tie_t::on_events_added(const events_t& events) {
    cf_io_thread.check();
    const bool sent = send_notification_frame(
        ty::ServerMessage::EVENTS_ADDED, [this, &events]() REQUIRES(cf_io_thread) {
            return limits_.notification_frame().events_added(events);
        });
    if (sent)
        CF_LOG_TO(log, cf_log_debug, "<-- EVENTS_ADDED");
}

void client_tie_t::on_events_removed(const ids_t& ids) {
    cf_io_thread.check();
    if (ids.empty())
        return;
    const bool sent = send_notification(
        ty::ServerMessage::EVENTS_REMOVED,
        [&ids](ty::ServerMessage& notification) { *notification.mutable_event_ids() = ids; });
    if (sent)
        CF_LOG_TO(log, cf_log_debug, "<-- EVENTS_REMOVED");
}

void client_tie_t::on_events_accepted(const ids_t& ids) {
    cf_io_thread.check();
    if (ids.empty())
        return;
    const bool sent = send_notification(
        ty::ServerMessage::EVENTS_ACCEPTED,
        [&ids](ty::ServerMessage& notification) { *notification.mutable_event_ids() = ids; });
    if (sent)
        CF_LOG_TO(log, cf_log_debug, "<-- EVENTS_ACCEPTED");
}

bool client_tie_t::send_response(const ty::ServerMessage& reply) {
    // A closed connection sends nothing: its queue would only grow.
    if (!is_open() || peer_gone_)
        return false;
    try {
        async_send_message(reply);
    } catch (const boost::system::system_error& e) {
        if (!is_size_error(e))
            throw;
        CF_LOG_TO(log, cf_log_warning,
                  server_tag_name(reply.tag()) + " replaced by an error: " + cf_exception_text(e));
        ty::ServerMessage refusal;
        refusal.set_tag(reply.tag());
        refusal.set_serial(reply.serial());
        cf_fill_error_from_error_code(refusal.mutable_error(), e.code());
        async_send_message(refusal);
    }
    check_pending_output();
    return true;
}

bool client_tie_t::send_notification(ty::ServerMessage::ServerMessageTag tag,
                                     const std::function<void(ty::ServerMessage&)>& fill) {
    return send_notification_frame(tag, [this, tag, &fill]() REQUIRES(cf_io_thread) {
        return limits_.notification_frame().get(tag, fill);
    });
}

bool client_tie_t::send_notification_frame(ty::ServerMessage::ServerMessageTag tag,
                                           const std::function<shared_frame_t()>& get_frame) {
    if (!is_open() || peer_gone_)
        return false;
    // Before the frame is had: a frame that nobody holds is made again for the next subscriber.
    if (stalled_over_budget())
        return false;
    shared_frame_t frame;
    try {
        frame = get_frame();
    } catch (const boost::system::system_error& e) {
        if (!is_size_error(e))
            throw;
        CF_LOG_TO(log, cf_log_warning, server_tag_name(tag) + " not sent: " + cf_exception_text(e));
        return false;
    }
    async_send_frame(std::move(frame));
    check_pending_output();
    return true;
}

bool client_tie_t::output_judged() const {
    // Only a connection of a user holding at least its share of the budget, itself holding at
    // least its part of that user's output, is taken for one that stopped reading: a reader that
    // lags, even far behind, keeps taking bytes, and a user that keeps to its share is never
    // judged for another's.
    const std::uint64_t output = output_size();
    if (!limits_.client_output_over_budget() || output < connection_limits_t::output_backlog ||
        !limits_.client_user_over_share(user_))
        return false;
    const client_output_t::user_t of_user = limits_.client_output().of(user_);
    return output * of_user.connections >= of_user.bytes;
}

bool client_tie_t::stalled_over_budget() {
    cf_progress_deadline_t& progress = output_progress_;
    if (!output_judged()) {
        progress.stop();
        return false;
    }
    const auto now = clock_type::now();
    if (!progress.judge(now, output_written()))
        return false;
    CF_LOG_TO(log, cf_log_warning,
              "Closed: " + std::to_string(output_size()) +
                  " bytes of replies and notifications wait for a client that took " +
                  progress.progress(now) + ", while clients hold more than " +
                  std::to_string(limits_.client_output_budget()) + " bytes of output");
    close();
    return true;
}

void client_tie_t::account_output() {
    const std::uint64_t output = output_size();
    const std::uint64_t own = own_output_size();
    client_output_t& all = limits_.client_output();
    all.account(user_, counted_output_, output);
    all.account_own(counted_own_output_, own);
    const bool released = output < counted_output_;
    counted_output_ = output;
    counted_own_output_ = own;
    if (released)
        limits_.client_admission().admit();
    if (output >= connection_limits_t::output_backlog)
        watch_output();
}

void client_tie_t::watch_output() {
    if (watching_output_ || !is_open())
        return;
    if (!output_watch_)
        output_watch_ = std::make_unique<boost::asio::steady_timer>(socket_->get_executor());
    watching_output_ = true;
    output_watch_->expires_after(std::chrono::seconds(1));
    output_watch_->async_wait(
        [this, self = shared_from_this()](const boost::system::error_code& ec) {
            cf_io_thread.check();
            watching_output_ = false;
            if (ec || !is_open())
                return;
            // Also counts what the socket took of a write still in progress.
            account_output();
            stalled_over_budget();
        });
}

void client_tie_t::send_started() {
    cf_io_thread.check();
    account_output();
}

void client_tie_t::send_completed() {
    cf_io_thread.check();
    account_output();
    resume_if_ready();
}

void client_tie_t::check_pending_output() {
    account_output();
    if (output_size() <= connection_limits_t::max_pending_output)
        return;
    CF_LOG_TO(log, cf_log_warning,
              "Closed: " + std::to_string(output_size()) +
                  " bytes of output wait for a client that takes far less");
    close();
}

void client_tie_t::store_request_done() {
    --store_requests_;
    resume_if_ready();
}

void client_tie_t::resume_if_ready() {
    // A connection queued for a place is resumed when its turn comes.
    if (reading_held() && !client_admission_t::queued(*this) && !waits_for_itself()) {
        resume_reading();
        watch_frame();
    }
}

bool client_tie_t::may_grow_input(std::uint64_t capacity) {
    cf_io_thread.check();
    if (capacity <= input_base_size)
        return true;
    std::set<client_tie_t*>& holders = limits_.client_frame_holders();
    holders.insert(this);
    const std::uint64_t growth = capacity > input_capacity() ? capacity - input_capacity() : 0;
    if (limits_.client_input_budget().total() + growth <=
        connection_limits_t::client_input_limit / 2)
        return true;
    // Input nears its cap: from now on every unfinished frame has to keep arriving.
    if (!limits_.client_frames_watched()) {
        limits_.set_client_frames_watched(true);
        for (client_tie_t* holder : holders)
            holder->watch_frame();
    } else {
        watch_frame();
    }
    return true;
}

void client_tie_t::input_released() {
    cf_io_thread.check();
    if (input_capacity() <= input_base_size) {
        limits_.client_frame_holders().erase(this);
        frame_watch_.stop();
    }
}

void client_tie_t::watch_frame() {
    if (!is_open() || !limits_.client_frames_watched() ||
        limits_.client_frame_holders().count(this) == 0)
        return;
    frame_watch_.watch(socket_->get_executor(), input_received(), [self = shared_from_this()] {
        cf_io_thread.check();
        self->check_frame();
    });
}

void client_tie_t::check_frame() {
    if (!is_open())
        return;
    if (!limits_.client_input_crowded()) {
        // The others are told at their own wakes, and watched again at the next crowding.
        limits_.set_client_frames_watched(false);
        frame_watch_.stop();
        return;
    }
    // Not to blame while it is not read; what it holds then is a frame still arriving.
    if (!awaiting_input() || input_pending() == 0 || input_capacity() <= input_base_size) {
        frame_watch_.stop();
        return;
    }
    const auto now = clock_type::now();
    if (!frame_watch_.deadline().judge(now, input_received())) {
        watch_frame();
        return;
    }
    CF_LOG_TO(log, cf_log_warning,
              "Closed: its unfinished frame took " + frame_watch_.deadline().progress(now) +
                  " while client input neared its cap");
    close();
}

void client_tie_t::peer_hung_up() {
    cf_io_thread.check();
    // The loads it left in the store are skipped; what it sent is still read.
    peer_gone_ = true;
    requester_token_.reset();
    discard_pending_output();
    account_output();
    resume_if_ready();
}

void client_tie_t::input_limit_reached(std::uint64_t held, std::uint64_t total) {
    cf_io_thread.check();
    log_input_limit(name_, held, total);
    close();
}

void client_tie_t::error_occurred(const boost::system::error_code& ec) {
    cf_io_thread.check();
    // A write to a peer known to be gone fails; reading goes on to the end of what it sent.
    if (peer_gone_ && !reading_ended())
        return;
    log_connection_end(name_, ec);
    close();
}

void client_tie_t::close() {
    requester_token_.reset();
    close_connection_socket(socket_.get());
    if (output_watch_)
        output_watch_->cancel();
    frame_watch_.cancel();
    limits_.client_frame_holders().erase(this);
    limits_.client_admission().withdraw(*this);
    give_back_place();
    // What it was sent is freed now, not when its cancelled write completes.
    release_output();
    account_output();
}

void client_tie_t::log(int level, const std::string& text) const {
    cf_log(level, name_ + ": " + text);
}

}  // namespace ty
