#pragma once

// A daemon core without KeelD for connection tests: an inventory with a real
// store in a temporary folder, client and PostD sockets accepted into real
// connections, the event loop on a thread of the test, and the log captured.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/signals2/connection.hpp>

#include "daemon/client_tie.h"
#include "daemon/connection_limits.h"
#include "daemon/connection_name.h"
#include "daemon/inventory.h"
#include "daemon/postd_tie.h"
#include "daemon/stat_collector.h"
#include "event.pb.h"
#include "framework/io_thread.h"
#include "framework/log.h"
#include "framework/thread_annotations.h"
#include "store/event_store.h"
#include "support/frame_io.h"
#include "support/mail_events.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "tallyd_client_ipc.pb.h"
#include "tallyd_postd_ipc.pb.h"

namespace test {

using namespace std::chrono_literals;

// A stored-looking event, for emitting the store's signals directly.
inline ty::Event stored_event(std::uint64_t id, std::size_t text_size = 10) {
    ty::Event event;
    event.set_tag(ty::EVENT_MAIL);
    event.set_event_id(id);
    event.set_timestamp(1000 + id);
    event.set_is_incident(true);
    event.set_is_accepted(false);
    *event.MutableExtension(ty::mail_event) = incident_mail_event(1000, text_size);
    return event;
}

inline ty::ClientMessage request(ty::ClientMessage::ClientMessageTag tag) {
    ty::ClientMessage message;
    message.set_tag(tag);
    return message;
}

inline ty::ClientMessage load_ids_request(std::uint64_t serial) {
    ty::ClientMessage message = request(ty::ClientMessage::LOAD_EVENT_IDS_REQUEST);
    message.set_serial(serial);
    message.mutable_filter();
    return message;
}

inline ty::ServerMessage read_reply(const unix_client_t& client,
                                    std::chrono::milliseconds timeout = 30s) {
    return read_message<ty::ServerMessage>(client.fd(), timeout);
}

// True when nothing arrives on the socket within `timeout`.
inline bool stays_silent(const unix_client_t& client, std::chrono::milliseconds timeout = 300ms) {
    std::string body;
    return read_frame(client.fd(), body, timeout) == read_result_t::timeout;
}

class tie_fixture_t : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = recording_log_t::install();

        // A named group: the ungrouped connect trips a false maybe-uninitialized
        // warning of GCC 12 in sanitizer builds.
        client_count_ = ty::client_connections_signal.connect(0, [this](int d) {
            client_balance_ += d;
            client_closed_ += d < 0;
        });
        postd_count_ = ty::postd_connections_signal.connect(0, [this](int d) {
            postd_balance_ += d;
            postd_closed_ += d < 0;
        });

        inventory_ = std::make_unique<ty::inventory_t>();
        inventory_->replace_event_store(
            std::make_unique<ty::store::event_store_t>(io(), dir_ / "store"));
        client_acceptor_ = listen(client_path_);
        postd_acceptor_ = listen(postd_path_);
        accept_clients();
        accept_postd();
        work_.emplace(io().get_executor());
        io_thread_ = std::thread([this] {
            // The connections live on this thread; an earlier test's loop had another.
            cf_io_thread.bind();
            try {
                io().run();
            } catch (...) {
                io_failure_ = std::current_exception();
            }
        });
    }

    void TearDown() override {
        stop_io();
        EXPECT_FALSE(io_failure_) << "the event loop ended by an exception";
        client_acceptor_.reset();
        postd_acceptor_.reset();
        // Destroys the store, then the connections that still wait on the loop.
        inventory_.reset();
        client_count_.disconnect();
        postd_count_.disconnect();
        EXPECT_EQ(client_balance_, 0);
        EXPECT_EQ(postd_balance_, 0);
    }

    void stop_io() {
        if (!io_thread_.joinable())
            return;
        work_.reset();
        io().stop();
        io_thread_.join();
        // The loop has stopped: what it leaves is destroyed on this thread.
        cf_io_thread.bind();
    }

    boost::asio::io_context& io() { return inventory_->io_context(); }
    ty::store::event_store_t& store() { return *inventory_->event_store(); }
    // Read on the event loop only, inside on_loop.
    ty::connection_limits_t& limits() ASSERT_CAPABILITY(cf_io_thread) {
        cf_io_thread.check();
        return inventory_->connection_limits();
    }
    recording_log_t& log() { return *log_; }

    // Runs `f` on the event loop and waits for it.
    template <typename F>
    auto on_loop(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        boost::asio::post(io(), [&task] { task(); });
        if (result.wait_for(60s) != std::future_status::ready)
            throw std::runtime_error("the event loop did not run the task");
        return result.get();
    }

    // Polls a condition that the event loop makes true.
    template <typename Predicate>
    static bool wait_until(Predicate done, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Connects and waits until the daemon has created the connection; `name`
    // receives its name.
    std::unique_ptr<unix_client_t> connect_client(std::string* name = nullptr) {
        return connect(
            client_path_,
            [] {
                cf_io_thread.check();
                return ty::client_tie_t::next_id;
            },
            "Client 0x", name);
    }
    std::unique_ptr<unix_client_t> connect_postd(std::string* name = nullptr) {
        return connect(
            postd_path_,
            [] {
                cf_io_thread.check();
                return ty::postd_tie_t::next_id;
            },
            "PostD 0x", name);
    }

    // Subscribes and makes sure the subscription is in place before returning.
    void subscribe(const unix_client_t& client, std::uint64_t probe_serial = 900000) {
        write_frame(client.fd(), request(ty::ClientMessage::SUBSCRIBE_TO_EVENTS));
        write_frame(client.fd(), load_ids_request(probe_serial));
        ty::ServerMessage reply = read_reply(client);
        ASSERT_EQ(reply.tag(), ty::ServerMessage::LOAD_EVENT_IDS_RESPONSE);
        ASSERT_EQ(reply.serial(), probe_serial);
    }

    // Inserts straight into the store and waits for every completion.
    void insert_events(const std::vector<ty::MailEvent>& events) {
        auto done = std::make_shared<std::promise<void>>();
        auto left = std::make_shared<std::size_t>(events.size());
        auto failure = std::make_shared<std::exception_ptr>();
        on_loop([&] {
            for (const auto& event : events)
                store().insert_event(event, [done, left, failure](const std::exception_ptr& e) {
                    if (e && !*failure)
                        *failure = e;
                    if (--*left == 0)
                        done->set_value();
                });
        });
        auto finished = done->get_future();
        ASSERT_EQ(finished.wait_for(120s), std::future_status::ready);
        ASSERT_FALSE(*failure) << cf_exception_ptr_text(*failure);
    }

    temp_dir_t dir_;
    std::string client_path_ = dir_ / "client.sock";
    std::string postd_path_ = dir_ / "postd.sock";
    std::shared_ptr<recording_log_t> log_;
    std::unique_ptr<ty::inventory_t> inventory_;
    // Counted on the event loop; read after it has stopped or as a snapshot.
    std::atomic<int> client_balance_{0}, client_closed_{0};
    std::atomic<int> postd_balance_{0}, postd_closed_{0};

private:
    using acceptor_t = boost::asio::local::stream_protocol::acceptor;

    std::unique_ptr<acceptor_t> listen(const std::string& path) {
        auto acceptor = std::make_unique<acceptor_t>(io());
        acceptor->open();
        acceptor->bind(boost::asio::local::stream_protocol::endpoint(path));
        acceptor->listen();
        return acceptor;
    }

    void accept_clients() {
        client_acceptor_->async_accept(
            [this](const boost::system::error_code& ec, cf_local_socket_t socket) {
                if (ec)
                    return;
                ty::client_tie_t::create(*inventory_,
                                         std::make_shared<cf_local_socket_t>(std::move(socket)));
                accept_clients();
            });
    }

    void accept_postd() {
        postd_acceptor_->async_accept(
            [this](const boost::system::error_code& ec, cf_local_socket_t socket) {
                if (ec)
                    return;
                ty::postd_tie_t::create(*inventory_,
                                        std::make_shared<cf_local_socket_t>(std::move(socket)));
                accept_postd();
            });
    }

    template <typename NextId>
    std::unique_ptr<unix_client_t> connect(const std::string& path, NextId next_id,
                                           const char* prefix, std::string* name) {
        const std::uint32_t id = on_loop(next_id) + 1;
        auto client = std::make_unique<unix_client_t>(path);
        const std::string expected = ty::connection_name(prefix, id);
        EXPECT_TRUE(log().wait_for(cf_log_debug, expected + ": Created")) << expected;
        if (name)
            *name = expected;
        return client;
    }

    std::unique_ptr<acceptor_t> client_acceptor_;
    std::unique_ptr<acceptor_t> postd_acceptor_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread io_thread_;
    std::exception_ptr io_failure_;
    boost::signals2::scoped_connection client_count_;
    boost::signals2::scoped_connection postd_count_;
};

}  // namespace test
