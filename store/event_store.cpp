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

void log_text(int level, const std::string& text) {
    if (cf_log_threshold <= level) {
        cf_log(level, "Incident store: " + text);
    }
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
            if (cf_log_threshold <= cf_log_warning) {
                log_text(cf_log_warning, "Store file " + path_text(entry.path()) +
                                             " is ignored: its version number is out of range");
            }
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
            if (cf_log_threshold <= cf_log_warning) {
                log_text(cf_log_warning, "Cannot get broken store " + path_text(file) +
                                             " size: " + error.message());
            }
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

bool is_disk_full(const boost::system::system_error& error) {
    return error.code() == boost::system::errc::no_space_on_device;
}

}  // namespace

fs::path event_store_t::database_file(const fs::path& store_dir, std::uint32_t version) {
    if (version == 0) {
        return store_dir / "events.db";
    }
    return store_dir / ("events_" + std::to_string(version) + ".db");
}

event_store_t::event_store_t(boost::asio::io_context& io_context, std::string store_dir)
    : io_context_(&io_context), store_dir_(std::move(store_dir)) {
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
        if (error && cf_log_threshold <= cf_log_error) {
            log_text(cf_log_error,
                     "Cannot create database directory " + path_text(dir) + ": " + error.message());
        }
    }
    boost::system::error_code error;
    if (!fs::is_directory(fs::status(dir, error))) {
        throw ov::EC_BAD_CONFIG;
    }
}

std::unique_ptr<event_database_t> event_store_t::open_front(std::uint32_t version) {
    return std::make_unique<event_database_t>(*io_context_, this,
                                              database_file(store_dir_, version));
}

void event_store_t::open_database() {
    current_version_ = find_last_version(store_dir_);
    try {
        database_ = open_front(current_version_);
        return;
    } catch (const std::exception& e) {
        if (cf_log_threshold <= cf_log_error) {
            log_text(cf_log_error, std::string("Database error: ") + cf_exception_text(e));
        }
    }
    create_database();
}

void event_store_t::create_database() {
    for (unsigned attempt = 0; attempt < max_create_attempts; ++attempt) {
        ++current_version_;
        try {
            database_ = open_front(current_version_);
        } catch (const std::exception& e) {
            if (cf_log_threshold <= cf_log_error) {
                log_text(cf_log_error, std::string("Database error: ") + cf_exception_text(e));
            }
            continue;
        }
        remove_broken_stores();
        // A file that replaces a broken one must stay under the same limit as its predecessor.
        if (size_limit_configured_) {
            database_->set_max_event_store_size(max_event_store_size_);
        }
        return;
    }
    if (cf_log_threshold <= cf_log_error) {
        log_text(cf_log_error, "Cannot create a database in " + path_text(store_dir_) + " after " +
                                   std::to_string(max_create_attempts) +
                                   " attempts, events are not stored");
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
            if (cf_log_threshold <= cf_log_warning) {
                log_text(cf_log_warning,
                         "Cannot remove broken store " + path_text(file) + ": " + error.message());
            }
        } else if (cf_log_threshold <= cf_log_debug) {
            log_text(cf_log_debug, "Broken store " + path_text(file) + " was removed");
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
    if (lost_events != 0 && cf_log_threshold <= cf_log_warning) {
        log_text(cf_log_warning, std::to_string(lost_events) + " queued events were not stored");
    }
}

void event_store_t::set_max_event_store_size(unsigned long bytes) {
    max_event_store_size_ = bytes;
    size_limit_configured_ = true;
    remove_broken_stores();
    if (database_) {
        database_->set_max_event_store_size(bytes);
    }
}

template <typename Callback, typename... Results>
void event_store_t::post_invalid_state(Callback callback, Results... empty_results) {
    boost::asio::post(*io_context_, [callback = std::move(callback), empty_results...] {
        callback(invalid_state_error(), empty_results...);
    });
}

void event_store_t::refuse_insert(insert_callback_t callback) {
    if (cf_log_threshold <= cf_log_warning) {
        log_text(cf_log_warning, "No database is open, event was not stored");
    }
    if (callback) {
        post_invalid_state(std::move(callback));
    }
}

void event_store_t::insert_event(ty::MailEvent event, insert_callback_t callback) {
    if (!database_) {
        refuse_insert(std::move(callback));
        return;
    }
    database_->insert_event(std::move(event), std::move(callback));
}

void event_store_t::insert_event(ty::UnexpectedAppTermination event, insert_callback_t callback) {
    if (!database_) {
        refuse_insert(std::move(callback));
        return;
    }
    database_->insert_event(std::move(event), std::move(callback));
}

void event_store_t::remove_events(const ids_t& ids, done_callback_t done) {
    if (database_) {
        database_->remove_events(ids, std::move(done));
    } else if (done) {
        post_invalid_state(std::move(done));
    }
}

void event_store_t::accept_events(const ids_t& ids, done_callback_t done) {
    if (database_) {
        database_->accept_events(ids, std::move(done));
    } else if (done) {
        post_invalid_state(std::move(done));
    }
}

void event_store_t::load_events(ty::EventFilter filter, unsigned long limit,
                                unsigned long event_id_lt, events_callback_t callback,
                                requester_t requester) {
    if (!database_) {
        post_invalid_state(std::move(callback), events_t());
        return;
    }
    database_->load_events(std::move(filter), limit, event_id_lt, std::move(callback),
                           std::move(requester));
}

void event_store_t::load_events(const ids_t& ids, events_callback_t callback,
                                requester_t requester) {
    if (!database_) {
        post_invalid_state(std::move(callback), events_t());
        return;
    }
    database_->load_events(ids, std::move(callback), std::move(requester));
}

void event_store_t::load_event_ids(ty::EventFilter filter, ids_callback_t callback,
                                   requester_t requester) {
    if (!database_) {
        post_invalid_state(std::move(callback), ids_t());
        return;
    }
    database_->load_event_ids(std::move(filter), std::move(callback), std::move(requester));
}

void event_store_t::load_report(ty::EventReportFilter filter, report_callback_t callback,
                                requester_t requester) {
    if (!database_) {
        post_invalid_state(std::move(callback), ty::EventReport());
        return;
    }
    database_->load_report(std::move(filter), std::move(callback), std::move(requester));
}

void event_store_t::on_event_inserted(const ty::Event& event) {
    if (cf_log_threshold <= cf_log_debug) {
        log_text(cf_log_debug, event_type_text(event.tag()) + " event was inserted (ID: " +
                                   std::to_string(event.event_id()) + ")");
    }
    events_t events;
    *events.Add() = event;
    events_added(events);
}

void event_store_t::on_events_removed(const ids_t& ids) {
    if (cf_log_threshold <= cf_log_debug) {
        log_text(cf_log_debug, std::to_string(ids.size()) + " events were removed");
    }
    events_removed(ids);
}

void event_store_t::on_events_accepted(const ids_t& ids) {
    if (cf_log_threshold <= cf_log_debug) {
        log_text(cf_log_debug, std::to_string(ids.size()) + " events were accepted by user");
    }
    events_accepted(ids);
}

void event_store_t::on_database_error(const std::exception_ptr& error) {
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const sqlite_error_t&) {
        // The file is broken: leave it behind as a broken store and go on with a new version.
        close_database();
        if (cf_log_threshold <= cf_log_error) {
            log_text(cf_log_error, "Database error: " + cf_exception_ptr_text(error));
        }
        database_error(error);
        create_database();
    } catch (const ov::ErrorCode&) {
        throw;
    } catch (const event_cannot_fit_error_t& e) {
        // One event was lost; the others and the file stay.
        if (cf_log_threshold <= cf_log_warning) {
            log_text(cf_log_warning, std::string("Event was not stored: ") + cf_exception_text(e));
        }
    } catch (const boost::system::system_error& e) {
        const int level = is_disk_full(e) ? cf_log_warning : cf_log_debug;
        if (cf_log_threshold <= level) {
            log_text(level, (level == cf_log_warning ? "Event was not stored: " : "Database: ") +
                                std::string(cf_exception_text(e)));
        }
    } catch (const std::exception& e) {
        if (cf_log_threshold <= cf_log_debug) {
            log_text(cf_log_debug, std::string("Database: ") + cf_exception_text(e));
        }
    } catch (...) {
        throw;
    }
}

}  // namespace ty::store
