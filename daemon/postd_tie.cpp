#include "daemon/postd_tie.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/connection_end.h"
#include "daemon/connection_limits.h"
#include "daemon/connection_name.h"
#include "daemon/inventory.h"
#include "daemon/peer_user.h"
#include "daemon/stat_collector.h"
#include "framework/error.h"
#include "framework/log.h"
#include "store/event_store.h"
#include "tallyd_postd_ipc.pb.h"

namespace ty {

std::uint32_t postd_tie_t::next_id = 0;

postd_tie_t::postd_tie_t(inventory_t& inventory, uid_t peer_user)
    : inventory_(inventory),
      limits_(inventory.connection_limits()),
      intake_(limits_.postd_intake()),
      user_(peer_user),
      user_intake_(intake_.users[peer_user]),
      name_(connection_name("PostD 0x", ++next_id)),
      frame_watch_(connection_limits_t::frame_rule()) {
    CF_LOG_TO(log, cf_log_debug, "Created");
    intake_.connections.insert(this);
    ++user_intake_.connections;
    postd_connections_signal(+1);
}

postd_tie_t::~postd_tie_t() {
    intake_.connections.erase(this);
    intake_.held.erase(this);
    if (user_intake_.grower == this)
        user_intake_.grower = nullptr;
    // Its inserts are done: each of them held the connection.
    if (--user_intake_.connections == 0) {
        intake_.users.erase(user_);
    } else if (user_intake_.waiting_since) {
        // Arms nothing here: the event loop may be going down.
        bool waits = false;
        for (const postd_tie_t* tie : intake_.held)
            waits = waits || (tie->user_ == user_ && tie->is_open() && tie->waits_for_memory());
        if (!waits)
            user_intake_.waiting_since.reset();
    }
    CF_LOG_TO(log, cf_log_debug, "Destroyed");
    postd_connections_signal(-1);
}

std::shared_ptr<postd_tie_t> postd_tie_t::create(inventory_t& inventory,
                                                 const std::shared_ptr<socket_t>& socket) {
    cf_io_thread.check();
    boost::system::error_code error;
    const uid_t user = peer_user(socket->native_handle(), error);
    std::shared_ptr<postd_tie_t> tie(new postd_tie_t(inventory, user));
    if (error)
        CF_LOG_TO(
            tie->log, cf_log_warning,
            "SO_PEERCRED: " + error.message() + "; its events count as those of an unknown user");
    tie->socket_ = socket;
    tie->set_input_budget(&tie->limits_.postd_read_buffers(), user);
    tie->read_header();
    return tie;
}

std::shared_ptr<cf_ipc_link_t> postd_tie_t::shared_link() {
    return shared_from_this();
}

void postd_tie_t::message_received(google::protobuf::io::ZeroCopyInputStream* stream) {
    cf_io_thread.check();
    // The frame that was let grow is complete: the next one may be another connection's. The
    // frame rule starts afresh with the next frame.
    frame_watch_.stop();
    if (user_intake_.grower == this)
        release_growth();
    try {
        handle_message(stream);
    } catch (const std::exception& e) {
        CF_LOG_TO(log, cf_log_warning, cf_exception_text(e));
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
    insert_ticket_t(std::shared_ptr<postd_tie_t> tie, std::uint64_t bytes) REQUIRES(cf_io_thread)
        : tie_(std::move(tie)), bytes_(bytes) {
        ++tie_->inserts_in_flight_;
        tie_->intake_.queued_insert_bytes += bytes_;
        tie_->user_intake_.queued_insert_bytes += bytes_;
    }

    ~insert_ticket_t() {
        if (completed_)
            return;
        const auto executor = tie_->socket_->get_executor();
        boost::asio::post(executor, [tie = std::move(tie_), bytes = bytes_] {
            cf_io_thread.check();
            tie->insert_completed(bytes);
        });
    }

    insert_ticket_t(const insert_ticket_t&) = delete;
    insert_ticket_t& operator=(const insert_ticket_t&) = delete;

    // The store's completion, on the event loop.
    void complete(const std::exception_ptr& e) {
        cf_io_thread.check();
        completed_ = true;
        if (e)
            CF_LOG_TO(tie_->log, cf_log_debug, "Cannot insert event: " + cf_exception_ptr_text(e));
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
    CF_LOG_TO(log, cf_log_debug, "--> EVENT_NOTIFICATION");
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
    cf_io_thread.check();
    const bool hold = inserts_in_flight_ >= connection_limits_t::max_inserts_in_flight ||
                      limits_.postd_held_bytes(user_) > limits_.postd_user_bound(user_);
    if (hold) {
        intake_.held.insert(this);
        watch_stalls();
    }
    return hold;
}

// Resumed at half the bounds, so that a burst is read in batches rather than one frame per
// completed insert.
bool postd_tie_t::may_resume(bool user_memory_allows) const {
    return inserts_in_flight_ <= connection_limits_t::max_inserts_in_flight / 2 &&
           user_memory_allows;
}

bool postd_tie_t::waits_for_memory() const {
    return waiting_for_memory_ ||
           inserts_in_flight_ <= connection_limits_t::max_inserts_in_flight / 2;
}

bool postd_tie_t::holds_frame_bytes() const {
    return input_capacity() > input_base_size;
}

bool postd_tie_t::may_grow_input(std::uint64_t capacity) {
    cf_io_thread.check();
    // Every connection gets the first small buffer, which takes an ordinary event whole: the
    // bound holds back large frames, never the small ones behind them.
    if (capacity <= input_base_size)
        return true;
    const std::uint64_t growth = capacity > input_capacity() ? capacity - input_capacity() : 0;
    if (user_intake_.grower == this ||
        limits_.postd_held_bytes(user_) + growth <= limits_.postd_user_bound(user_)) {
        // Its frame now holds memory that others of its user may be waiting for.
        if (user_intake_.waiting_since)
            watch_frame();
        return true;
    }
    waiting_for_memory_ = true;
    intake_.held.insert(this);
    elect_growers();
    if (user_intake_.grower == this) {
        intake_.held.erase(this);
        waiting_for_memory_ = false;
        watch_stalls();
        if (user_intake_.waiting_since)
            watch_frame();
        return true;
    }
    watch_stalls();
    return false;
}

// Queued events free memory as they are stored. Only when frames still arriving hold all of a
// user's does one of them have to grow past the bound for anything to move: the one closest to
// complete. One pass over the held connections serves every user.
void postd_tie_t::elect_growers() {
    std::unordered_map<uid_t, postd_tie_t*> chosen;
    for (postd_tie_t* tie : intake_.held) {
        const postd_user_intake_t& intake = tie->user_intake_;
        if (intake.grower != nullptr || intake.queued_insert_bytes != 0 ||
            !tie->waiting_for_memory_ || !tie->is_open())
            continue;
        postd_tie_t*& best = chosen[tie->user_];
        if (best == nullptr || tie->input_missing() < best->input_missing())
            best = tie;
    }
    for (const auto& [user, tie] : chosen) {
        tie->user_intake_.grower = tie;
        if (tie->reading_held())
            resume(tie);
    }
}

void postd_tie_t::release_growth() {
    user_intake_.grower = nullptr;
    resume_held();
}

void postd_tie_t::insert_completed(std::uint64_t bytes) {
    --inserts_in_flight_;
    intake_.queued_insert_bytes -= bytes;
    user_intake_.queued_insert_bytes -= bytes;
    resume_held();
}

void postd_tie_t::input_released() {
    cf_io_thread.check();
    // Run from the link's own handling, so the check comes in a handler of its own.
    if (!intake_.held.empty())
        boost::asio::post(socket_->get_executor(), [self = shared_from_this()] {
            cf_io_thread.check();
            self->resume_held();
        });
}

void postd_tie_t::resume_held() {
    elect_growers();
    // Once per user rather than per held connection, which may be thousands: a user whose bytes
    // went changes every other user's bound as well.
    std::unordered_map<uid_t, bool> memory_allows;
    for (const auto& [user, intake] : intake_.users)
        memory_allows[user] = limits_.postd_held_bytes(user) <= limits_.postd_user_bound(user) / 2;
    for (auto it = intake_.held.begin(); it != intake_.held.end();) {
        postd_tie_t* const tie = *it;
        ++it;
        if (tie->may_resume(memory_allows[tie->user_]))
            resume(tie);
    }
    watch_stalls();
}

void postd_tie_t::resume(postd_tie_t* tie) {
    intake_.held.erase(tie);
    tie->waiting_for_memory_ = false;
    if (!tie->is_open())
        return;
    tie->resume_reading();
    if (tie->user_intake_.waiting_since && tie->holds_frame_bytes())
        tie->watch_frame();
}

void postd_tie_t::watch_stalls() {
    std::set<uid_t> waiting;
    for (const postd_tie_t* tie : intake_.held) {
        if (tie->is_open() && tie->waits_for_memory())
            waiting.insert(tie->user_);
    }
    for (auto& [user, intake] : intake_.users) {
        if (waiting.count(user) == 0) {
            intake.waiting_since.reset();
            continue;
        }
        if (intake.waiting_since)
            continue;
        intake.waiting_since = std::chrono::steady_clock::now();
        for (postd_tie_t* tie : intake_.connections) {
            if (tie->user_ == user && tie->holds_frame_bytes())
                tie->watch_frame();
        }
    }
}

void postd_tie_t::watch_frame() {
    if (!is_open())
        return;
    frame_watch_.watch(socket_->get_executor(), input_received(), [self = shared_from_this()] {
        cf_io_thread.check();
        self->check_frame();
    });
}

void postd_tie_t::check_frame() {
    if (!is_open())
        return;
    watch_stalls();
    // A frame no longer judged is watched again when it holds frame bytes while others wait.
    if (!awaiting_input() || !holds_frame_bytes() || !user_intake_.waiting_since) {
        frame_watch_.stop();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!frame_watch_.deadline().judge(now, input_received())) {
        watch_frame();
        return;
    }
    CF_LOG_TO(log, cf_log_warning,
              "Closed: its unfinished frame took " + frame_watch_.deadline().progress(now) +
                  " while other connections waited for memory");
    close();
}

void postd_tie_t::error_occurred(const boost::system::error_code& ec) {
    cf_io_thread.check();
    log_cut_frame();
    log_connection_end(name_, ec);
    close();
}

void postd_tie_t::log_cut_frame() const {
    const cut_frame_t cut = frame_cut_short();
    if (cut.received == 0)
        return;
    CF_LOG_TO(log, cf_log_warning,
              cut.size == 0 ? "Ended inside a frame header: " + std::to_string(cut.received) +
                                  " of its 4 bytes arrived; an event is lost"
                            : "Ended inside a frame: " + std::to_string(cut.received) + " of its " +
                                  std::to_string(cut.size) + " bytes arrived; its event is lost");
}

void postd_tie_t::close() {
    close_connection_socket(socket_.get());
    frame_watch_.cancel();
    if (user_intake_.grower == this)
        user_intake_.grower = nullptr;
    // Its frame bytes go with its next completion; the check runs again then.
    resume_held();
}

void postd_tie_t::log(int level, const std::string& text) const {
    cf_log(level, name_ + ": " + text);
}

}  // namespace ty
