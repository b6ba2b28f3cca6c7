#include "store/event_store.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <boost/xpressive/xpressive_static.hpp>

#include "error.pb.h"
#include "framework/error.h"
#include "framework/log.h"
#include "store/invalid_state_error.h"
#include "store/size_limit_error.h"
#include "store/sqlite_error.h"

namespace ty::store {

namespace fs = boost::filesystem;

namespace {

// A path as log lines show it: quoted, with '"' and '&' escaped by '&'.
std::string path_text(const fs::path& path) {
    std::ostringstream text;
    text << path;
    return text.str();
}

// Callers check the threshold (CF_LOG_TO) before they build the text.
void log_text(int level, const std::string& text) {
    cf_log(level, "Incident store: " + text);
}

// Reports version 0 when events.db is a regular file, then every "events_N.db" regular file of
// the directory in directory order. Throws when the directory cannot be listed or the status of
// events.db cannot be read for another reason than its absence.
template <typename Function>
void for_each_store_version(const fs::path& store_dir, Function&& function) {
    using namespace boost::xpressive;
    static const sregex version_file_name =
        bos >> "events_" >> (s1 = range('1', '9') >> *_d) >> ".db" >> eos;

    if (fs::is_regular_file(fs::status(event_store_t::database_file(store_dir, 0)))) {
        function(0u);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(store_dir)) {
        boost::system::error_code error;
        if (!fs::is_regular_file(entry.status(error))) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        smatch match;
        if (!regex_match(name, match, version_file_name)) {
            continue;
        }
        int version = 0;
        try {
            version = std::stoi(match[1].str());
        } catch (const std::out_of_range&) {
            // Such a file is no version this store ever writes; it must not stop the start.
            CF_LOG_TO(log_text, cf_log_warning,
                      "Store file " + path_text(entry.path()) +
                          " is ignored: its version number is out of range");
            continue;
        }
        function(static_cast<std::uint32_t>(version));
    }
}

std::uint32_t find_last_version(const fs::path& store_dir) {
    std::uint32_t last = 0;
    for_each_store_version(store_dir,
                           [&last](std::uint32_t version) { last = std::max(last, version); });
    return last;
}

// Version -> file size of every store file whose size can be read.
std::map<std::uint32_t, std::uint64_t> make_store_dir_map(const fs::path& store_dir) {
    std::map<std::uint32_t, std::uint64_t> sizes;
    for_each_store_version(store_dir, [&](std::uint32_t version) {
        const fs::path file = event_store_t::database_file(store_dir, version);
        boost::system::error_code error;
        const std::uint64_t size = fs::file_size(file, error);
        if (error) {
            CF_LOG_TO(log_text, cf_log_warning,
                      "Cannot get broken store " + path_text(file) + " size: " + error.message());
            return;
        }
        sizes[version] = size;
    });
    return sizes;
}

// The display text of an event type, or its number when the enum does not know it.
std::string event_type_text(int tag) {
    const auto* value = ty::EventType_descriptor()->FindValueByNumber(tag);
    return value != nullptr ? cf_enum_value_lex(value) : std::to_string(tag);
}

}  // namespace

fs::path event_store_t::database_file(const fs::path& store_dir, std::uint32_t version) {
    if (version == 0) {
        return store_dir / "events.db";
    }
    return store_dir / ("events_" + std::to_string(version) + ".db");
}

event_store_t::event_store_t(boost::asio::io_context& io_context, std::string store_dir,
                             std::chrono::steady_clock::duration retry_interval)
    : io_context_(&io_context),
      refusals_(io_context),
      store_dir_(std::move(store_dir)),
      retry_interval_(retry_interval) {
    create_store_dir();
    open_database();
}

event_store_t::~event_store_t() {
    try {
        close_database();
    } catch (...) {
        // Only the warning about lost events can fail here, for lack of memory.
        cf_log_out_of_memory();
    }
}

void event_store_t::create_store_dir() {
    const fs::path dir(store_dir_);
    // A missing path is no error here; anything else that prevents the status is.
    if (!fs::exists(fs::status(dir))) {
        boost::system::error_code error;
        fs::create_directory(dir, error);
        if (error) {
            CF_LOG_TO(
                log_text, cf_log_error,
                "Cannot create database directory " + path_text(dir) + ": " + error.message());
        }
    }
    boost::system::error_code error;
    if (!fs::is_directory(fs::status(dir, error))) {
        throw ov::EC_BAD_CONFIG;
    }
}

std::unique_ptr<event_database_t> event_store_t::open_front(std::uint32_t version) {
    const fs::path file = database_file(store_dir_, version);
    // A directory (or anything but a file) under a version's name can never hold the
    // database; SQLite would only say that it cannot open it, as it says when descriptors run
    // out, which must not cost a version.
    boost::system::error_code ignored;
    const fs::file_status status = fs::status(file, ignored);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        throw std::runtime_error("Cannot use " + path_text(file) + ": it is not a regular file");
    }
    return std::make_unique<event_database_t>(*io_context_, this, file, retry_interval_);
}

void event_store_t::open_database() {
    last_open_attempt_ = std::chrono::steady_clock::now();
    current_version_ = find_last_version(store_dir_);
    try {
        adopt(open_front(current_version_));
        return;
    } catch (const sqlite_unavailable_error_t& e) {
        // Nothing is known to be wrong with the file: it is opened again later, never replaced.
        CF_LOG_TO(log_text, cf_log_error, std::string("Database error: ") + cf_exception_text(e));
        return;
    } catch (const std::exception& e) {
        CF_LOG_TO(log_text, cf_log_error, std::string("Database error: ") + cf_exception_text(e));
    }
    create_database();
}

void event_store_t::create_database() {
    const fs::path set_aside = database_file(store_dir_, current_version_);
    for (unsigned attempt = 0; attempt < max_create_attempts; ++attempt) {
        ++current_version_;
        try {
            adopt(open_front(current_version_));
        } catch (const sqlite_unavailable_error_t& e) {
            // No file could be made now (no descriptor, a full or read-only disk); another
            // version would fail alike.
            CF_LOG_TO(log_text, cf_log_error,
                      std::string("Database error: ") + cf_exception_text(e));
            return;
        } catch (const std::exception& e) {
            CF_LOG_TO(log_text, cf_log_error,
                      std::string("Database error: ") + cf_exception_text(e));
            continue;
        }
        // The events of the old file are still on disk but no request reaches them any more;
        // whoever reads the log must learn where they are.
        CF_LOG_TO(log_text, cf_log_error,
                  "Database " + path_text(set_aside) +
                      " is set aside as a broken store, its events are no longer served; new "
                      "events go to " +
                      path_text(database_file(store_dir_, current_version_)));
        remove_broken_stores();
        return;
    }
    CF_LOG_TO(log_text, cf_log_error,
              "Cannot create a database in " + path_text(store_dir_) + " after " +
                  std::to_string(max_create_attempts) + " attempts, events are not stored");
}

void event_store_t::reopen() {
    try {
        open_database();
    } catch (const std::exception& e) {
        last_open_attempt_ = std::chrono::steady_clock::now();
        CF_LOG_TO(log_text, cf_log_error, std::string("Database error: ") + cf_exception_text(e));
    }
    if (database_) {
        CF_LOG_TO(
            log_text, cf_log_notice,
            "Database " + path_text(database_file(store_dir_, current_version_)) + " is open");
    }
}

bool event_store_t::database_available() {
    if (!database_ && std::chrono::steady_clock::now() - last_open_attempt_ >= retry_interval_) {
        reopen();
    }
    return database_ != nullptr;
}

void event_store_t::adopt(std::unique_ptr<event_database_t> front) {
    database_ = std::move(front);
    // A file that replaces another must stay under the same limit as its predecessor.
    if (size_limit_configured_) {
        database_->set_max_event_store_size(max_event_store_size_);
    }
}

void event_store_t::remove_broken_stores() {
    if (max_event_store_size_ == 0) {
        return;
    }
    std::map<std::uint32_t, std::uint64_t> sizes = make_store_dir_map(store_dir_);
    if (sizes.empty()) {
        return;
    }
    // The highest version is the file in use; it counts but is never deleted.
    auto current = std::prev(sizes.end());
    std::uint64_t total = current->second;
    sizes.erase(current);
    for (const auto& [version, size] : sizes) {
        total += size;
    }
    for (const auto& [version, size] : sizes) {
        if (max_event_store_size_ > total) {
            break;
        }
        const fs::path file = database_file(store_dir_, version);
        boost::system::error_code error;
        fs::remove(file, error);
        if (error) {
            CF_LOG_TO(log_text, cf_log_warning,
                      "Cannot remove broken store " + path_text(file) + ": " + error.message());
        } else {
            CF_LOG_TO(log_text, cf_log_debug, "Broken store " + path_text(file) + " was removed");
        }
        total -= size;
    }
}

void event_store_t::close_database() {
    if (!database_) {
        return;
    }
    const std::size_t lost_events = database_->stop();
    database_.reset();
    log_lost_events(lost_events);
}

void event_store_t::log_lost_events(std::size_t count) {
    if (count != 0) {
        CF_LOG_TO(log_text, cf_log_warning,
                  std::to_string(count) + " queued events were not stored");
    }
}

void event_store_t::take_over(std::vector<queued_insert_t> inserts) {
    if (database_) {
        for (queued_insert_t& insert : inserts) {
            database_->insert_event(std::move(insert));
        }
        return;
    }
    for (queued_insert_t& insert : inserts) {
        if (insert.callback) {
            post_invalid_state(std::move(insert.callback));
        }
    }
    log_lost_events(inserts.size());
}

void event_store_t::set_max_event_store_size(unsigned long bytes) {
    max_event_store_size_ = bytes;
    size_limit_configured_ = true;
    remove_broken_stores();
    if (database_) {
        database_->set_max_event_store_size(bytes);
        return;
    }
    // A store without a database tries again with every configuration revision; the file it
    // opens gets the limit.
    reopen();
}

template <typename Callback, typename... Results>
void event_store_t::post_invalid_state(Callback callback, Results... empty_results) {
    boost::asio::post(*io_context_, [callback = std::move(callback), empty_results...] {
        callback(invalid_state_error(), empty_results...);
    });
}

void event_store_t::refuse_insert(insert_callback_t callback) {
    refusals_.refused("No database is open, event was not stored", "No database is open");
    if (callback) {
        post_invalid_state(std::move(callback));
    }
}

void event_store_t::insert_event(ty::MailEvent event, insert_callback_t callback) {
    if (!database_available()) {
        refuse_insert(std::move(callback));
        return;
    }
    database_->insert_event(std::move(event), std::move(callback));
}

void event_store_t::insert_event(ty::UnexpectedAppTermination event, insert_callback_t callback) {
    if (!database_available()) {
        refuse_insert(std::move(callback));
        return;
    }
    database_->insert_event(std::move(event), std::move(callback));
}

void event_store_t::remove_events(const ids_t& ids, done_callback_t done) {
    if (database_available()) {
        database_->remove_events(ids, std::move(done));
    } else if (done) {
        post_invalid_state(std::move(done));
    }
}

void event_store_t::accept_events(const ids_t& ids, done_callback_t done) {
    if (database_available()) {
        database_->accept_events(ids, std::move(done));
    } else if (done) {
        post_invalid_state(std::move(done));
    }
}

void event_store_t::load_events(ty::EventFilter filter, unsigned long limit,
                                unsigned long event_id_lt, events_callback_t callback,
                                requester_t requester) {
    if (!database_available()) {
        post_invalid_state(std::move(callback), events_t());
        return;
    }
    database_->load_events(std::move(filter), limit, event_id_lt, std::move(callback),
                           std::move(requester));
}

void event_store_t::load_events(const ids_t& ids, events_callback_t callback,
                                requester_t requester) {
    if (!database_available()) {
        post_invalid_state(std::move(callback), events_t());
        return;
    }
    database_->load_events(ids, std::move(callback), std::move(requester));
}

void event_store_t::load_event_ids(ty::EventFilter filter, ids_callback_t callback,
                                   requester_t requester) {
    if (!database_available()) {
        post_invalid_state(std::move(callback), ids_t());
        return;
    }
    database_->load_event_ids(std::move(filter), std::move(callback), std::move(requester));
}

void event_store_t::load_report(ty::EventReportFilter filter, report_callback_t callback,
                                requester_t requester) {
    if (!database_available()) {
        post_invalid_state(std::move(callback), ty::EventReport());
        return;
    }
    database_->load_report(std::move(filter), std::move(callback), std::move(requester));
}

void event_store_t::hand_over_to(event_store_t& successor) {
    std::vector<queued_insert_t> queued;
    if (database_) {
        queued = database_->hand_over();
        database_.reset();
    }
    end_subscriptions();
    successor.take_over(std::move(queued));
}

void event_store_t::end_subscriptions() {
    database_error(nullptr);
}

void event_store_t::on_insert_failed(const std::exception_ptr& error) {
    // One event was lost. The sorting that follows keeps the file or leaves it.
    if (cf_log_enabled(cf_log_warning)) {
        const std::string reason = cf_exception_ptr_text(error);
        refusals_.refused("Event was not stored: " + reason, reason);
    }
    on_database_error(error);
}

void event_store_t::on_remove_failed(const std::exception_ptr& error) {
    CF_LOG_TO(log_text, cf_log_warning, "Events were not removed: " + cf_exception_ptr_text(error));
    on_database_error(error);
}

void event_store_t::on_accept_failed(const std::exception_ptr& error) {
    CF_LOG_TO(log_text, cf_log_warning,
              "Events were not accepted: " + cf_exception_ptr_text(error));
    on_database_error(error);
}

void event_store_t::on_event_inserted(const ty::Event& event) {
    on_event_stored(ty::Event(event));
}

void event_store_t::on_event_stored(ty::Event&& event) {
    CF_LOG_TO(log_text, cf_log_debug,
              event_type_text(event.tag()) +
                  " event was inserted (ID: " + std::to_string(event.event_id()) + ")");
    events_t events;
    events.Add()->Swap(&event);
    events_added(events);
}

void event_store_t::on_events_removed(const ids_t& ids) {
    CF_LOG_TO(log_text, cf_log_debug, std::to_string(ids.size()) + " events were removed");
    events_removed(ids);
}

void event_store_t::on_events_accepted(const ids_t& ids) {
    CF_LOG_TO(log_text, cf_log_debug, std::to_string(ids.size()) + " events were accepted by user");
    events_accepted(ids);
}

void event_store_t::on_database_error(const std::exception_ptr& error) {
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const sqlite_error_t&) {
        // The file is damaged: leave it behind as a broken store and go on with a new version.
        // The events queued on it (with the one that met the damage) are stored there.
        std::vector<queued_insert_t> queued;
        if (database_) {
            queued = database_->hand_over();
            database_.reset();
        }
        CF_LOG_TO(log_text, cf_log_error, "Database error: " + cf_exception_ptr_text(error));
        database_error(error);
        create_database();
        take_over(std::move(queued));
    } catch (const ov::ErrorCode&) {
        throw;
    } catch (const size_limit_not_applied_error_t& e) {
        CF_LOG_TO(log_text, cf_log_warning, cf_exception_text(e));
    } catch (const std::exception& e) {
        CF_LOG_TO(log_text, cf_log_debug, std::string("Database: ") + cf_exception_text(e));
    } catch (...) {
        throw;
    }
}

}  // namespace ty::store
