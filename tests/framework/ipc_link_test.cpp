/*
 * Drives one end of a connected pair of local sockets through cf_ipc_link_t while the test plays
 * the peer on the other end. A frame is a four-byte length in host byte order followed by the
 * body. The test link records messages, errors and send hooks, and its flags make it close, hold
 * or keep from inside a delivery. Everything runs on one thread, so nothing moves until a helper
 * runs the loop; transfers larger than the socket's buffer must be asynchronous. The last tests
 * check the input budget, the output queue and the byte buffer without sockets.
 */
#include "framework/ipc_link.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "error.pb.h"
#include "framework/error.h"

namespace {

using boost::asio::local::stream_protocol;

// The length counts the body only, so frame("first") is 4 + 5 = 9 bytes.
std::string frame(const std::string& body) {
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    std::string bytes(reinterpret_cast<const char*>(&length), sizeof length);
    return bytes + body;
}

// A length on its own lets a test announce a body that is refused, sent in parts or never sent in
// full.
std::string header(std::uint32_t length) {
    return std::string(reinterpret_cast<const char*>(&length), sizeof length);
}

// Records everything the link reports; can close its socket from inside message_received.
class test_link_t : public cf_ipc_link_t, public std::enable_shared_from_this<test_link_t> {
public:
    // The base class works on a shared socket, so the connected one is moved into shared ownership
    // here.
    explicit test_link_t(cf_local_socket_t socket) {
        socket_ = std::make_shared<cf_local_socket_t>(std::move(socket));
    }

    std::vector<std::string> messages;
    // Holds what the link passes to error_occurred; cancelled operations must not turn up here.
    std::vector<boost::system::error_code> errors;
    std::vector<std::string> events;
    bool close_on_message = false;
    // Holds back further messages after each one while set.
    bool hold = false;
    // Messages with this body are kept to be delivered again, while it is set.
    std::string keep;
    int hangups = 0;
    // One entry for each time the budget picked this link, with the number of bytes it is said to
    // have held.
    std::vector<std::uint64_t> limit_reports;

    cf_local_socket_t& socket() { return *socket_; }
    using cf_ipc_link_t::handle_error;
    using cf_ipc_link_t::reading_held;
    using cf_ipc_link_t::resume_reading;
    using cf_ipc_link_t::set_input_budget;

protected:
    // Drains the stream into one string and then applies the flags. A kept message is recorded as
    // well, so each repeated delivery adds another entry to messages.
    void message_received(google::protobuf::io::ZeroCopyInputStream* stream) override {
        std::string body;
        const void* data;
        int size;
        int blocks = 0;
        while (stream->Next(&data, &size)) {
            body.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
            ++blocks;
        }
        // The whole body is offered as one block, so parsers never copy.
        EXPECT_EQ(blocks, 1);
        if (!keep.empty() && body == keep)
            keep_message();
        messages.push_back(std::move(body));
        if (close_on_message)
            socket_->close();
    }
    void error_occurred(const boost::system::error_code& ec) override { errors.push_back(ec); }
    // Gives the base class an owning pointer with which outstanding operations keep the link
    // alive. It works only while a shared_ptr owns the link, hence make_shared wherever one is
    // created.
    std::shared_ptr<cf_ipc_link_t> shared_link() override { return shared_from_this(); }
    bool hold_reading() override { return hold; }
    void peer_hung_up() override { ++hangups; }
    void input_limit_reached(std::uint64_t held, std::uint64_t) override {
        limit_reports.push_back(held);
    }
    void send_started() override { events.push_back("send_started"); }
    void send_completed() override { events.push_back("send_completed"); }
    void send_queue_empty() override { events.push_back("send_queue_empty"); }
};

// A message that claims a size beyond 32 bits without holding it.
class huge_message_t : public google::protobuf::Message {
public:
    // This is 4294967312, whose low 32 bits are 16: cut to 32 bits it would look like a tiny,
    // acceptable message.
    static constexpr std::uint64_t claimed_size = (std::uint64_t{1} << 32) + 16;

    google::protobuf::Message* New(google::protobuf::Arena*) const override {
        return new huge_message_t;
    }
    std::size_t ByteSizeLong() const override { return claimed_size; }
    int GetCachedSize() const override { return 16; }
    std::uint8_t* _InternalSerialize(std::uint8_t*,
                                     google::protobuf::io::EpsCopyOutputStream*) const override {
        // The size has to be judged before serialization starts, since this class has no bytes to
        // offer.
        ADD_FAILURE() << "a refused message must not be serialized";
        return nullptr;
    }

protected:
    // Borrowed from a real generated type, so that code asking for the descriptor or the type name
    // gets a valid answer.
    google::protobuf::Metadata GetMetadata() const override {
        return ov::Error::default_instance().GetMetadata();
    }
};

// An ov::Error whose serialized size is exactly `size`.
ov::Error message_of_size(std::size_t size) {
    ov::Error message;
    message.set_code(ov::EC_UNEXPECTED_ERROR);
    std::size_t what_size = size;
    for (;;) {
        message.set_what(std::string(what_size, 'x'));
        const std::size_t actual = message.ByteSizeLong();
        if (actual == size)
            return message;
        // Corrects the guess by the overshoot: if the other bytes take k, the first try gives size
        // + k and the second uses size - k. This ends when the length prefix of the text needs the
        // same number of bytes in both tries, as it does for the sizes used in this file.
        what_size = what_size + size - actual;
    }
}

class ipc_link_test : public ::testing::Test {
protected:
    // Tests with several cases call this again for a fresh pair. The peer socket must be closed or
    // replaced before that, because connect_pair needs sockets that are not open.
    void SetUp() override {
        cf_local_socket_t link_socket(io_);
        boost::asio::local::connect_pair(link_socket, peer_);
        link_ = std::make_shared<test_link_t>(std::move(link_socket));
    }

    // Runs the loop until `done` holds; fails after a generous timeout.
    void run_until(const std::function<bool()>& done) {
        // The loop runs in slices of 50 ms so that the condition and the deadline are looked at
        // regularly. A timeout records a failure and returns from this helper only; the calling
        // test goes on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
            // An io_context that ran out of work stays stopped, and run_for would then return at
            // once without doing anything.
            io_.restart();
            io_.run_for(std::chrono::milliseconds(50));
        }
    }

    // Runs everything that is ready without waiting for more input.
    void run_ready() {
        // Repeated rounds give work that becomes ready as a result of earlier handlers a chance to
        // run too.
        for (int i = 0; i < 20; ++i) {
            io_.restart();
            io_.poll();
        }
    }

    // Blocks until all bytes are handed to the socket. The link cannot read meanwhile, so this
    // suits only data that fits into the socket's buffer.
    void write_peer(const std::string& bytes) {
        boost::asio::write(peer_, boost::asio::buffer(bytes));
    }

    // Reads asynchronously because the link writes from the same loop. A blocking read of a large
    // frame would wait for bytes that the link gets no chance to send.
    std::string read_peer(std::size_t size) {
        std::string bytes(size, '\0');
        std::size_t got = 0;
        boost::asio::async_read(peer_, boost::asio::buffer(bytes),
                                [&got](const boost::system::error_code& ec, std::size_t n) {
                                    EXPECT_FALSE(ec) << ec.message();
                                    got = n;
                                });
        run_until([&] { return got == size; });
        return bytes;
    }

    // Before the loop: links counted in it may live until the loop goes.
    cf_input_budget_t budget_{2 << 20};
    // Members are destroyed in reverse order, so the link and the peer socket go before the loop
    // they belong to.
    boost::asio::io_context io_;
    cf_local_socket_t peer_{io_};
    std::shared_ptr<test_link_t> link_;
};

TEST_F(ipc_link_test, header_length_limits) {
    struct header_case_t {
        std::uint32_t length;
        bool accepted;
    };
    // Both edges of the accepted range: a length of 0 is refused, 1 and 64 MiB are accepted, and
    // one byte more is refused.
    const header_case_t cases[] = {
        {0, false},
        {1, true},
        {0x4000000, true},
        {0x4000001, false},
    };
    for (const header_case_t& c : cases) {
        SCOPED_TRACE(c.length);
        link_->read_header();
        std::string body(c.length, '\0');
        // Puts a changing mark at the start of each 4096-byte piece, so that lost or swapped parts
        // of a large body make the comparison fail. The last byte is marked as well, to catch a
        // body that was cut short.
        for (std::size_t i = 0; i < body.size(); i += 4096)
            body[i] = static_cast<char>(i / 4096 + 1);
        if (!body.empty())
            body.back() = 'z';
        std::string bytes = header(c.length);
        if (c.accepted)
            bytes += body;
        else
            bytes += "body";
        bool written = false;
        // 64 MiB do not fit into the socket, so the write can finish only while the link reads in
        // the same loop.
        boost::asio::async_write(
            peer_, boost::asio::buffer(bytes),
            [&written](const boost::system::error_code&, std::size_t) { written = true; });
        // Waits for the write too, because the handler refers to local variables that must outlive
        // it.
        run_until([&] { return written && (!link_->messages.empty() || !link_->errors.empty()); });
        if (c.accepted) {
            ASSERT_EQ(link_->messages.size(), 1u);
            EXPECT_TRUE(link_->messages[0] == body);
            EXPECT_TRUE(link_->errors.empty());
        } else {
            EXPECT_TRUE(link_->messages.empty());
            ASSERT_EQ(link_->errors.size(), 1u);
            EXPECT_EQ(link_->errors[0].value(), 7);
            // Error categories are compared by address, so the same value 7 from another category
            // would not pass.
            EXPECT_EQ(&link_->errors[0].category(), &ov::cf_proto_error_category());
            EXPECT_STREQ(link_->errors[0].category().name(), "ov.Error");
            // The read loop has stopped: what the peer sends afterwards stays in the socket.
            run_ready();
            // Some or all of the bytes after the bad header may have been read already. The check
            // therefore compares the growth: "later" adds 4 + 5 = 9 bytes.
            const std::size_t unread = link_->socket().available();
            write_peer(frame("later"));
            run_ready();
            EXPECT_EQ(link_->socket().available(), unread + 9);
            EXPECT_TRUE(link_->messages.empty());
            EXPECT_EQ(link_->errors.size(), 1u);
        }
        // A fresh pair for the next case.
        link_.reset();
        // Ends an outstanding read of the old link, which then lets go of the link when the loop
        // runs, before the next pair is made.
        peer_.close();
        run_ready();
        SetUp();
    }
}

TEST_F(ipc_link_test, two_frames_in_one_write_give_two_messages_in_order) {
    link_->read_header();
    // Both frames can arrive in a single read, so bytes beyond the first frame must be kept and
    // used for the second.
    write_peer(frame("first") + frame("second message"));
    run_until([&] { return link_->messages.size() == 2; });
    EXPECT_THAT(link_->messages, ::testing::ElementsAre("first", "second message"));
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(ipc_link_test, frame_written_byte_by_byte_gives_one_message) {
    link_->read_header();
    const std::string bytes = frame("split body");
    // The loop runs after each byte, so the header arrives in pieces as well as the body.
    for (char byte : bytes) {
        write_peer(std::string(1, byte));
        run_ready();
    }
    run_until([&] { return !link_->messages.empty(); });
    EXPECT_THAT(link_->messages, ::testing::ElementsAre("split body"));
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(ipc_link_test, received_body_parses_as_message) {
    link_->read_header();
    ov::Error sent;
    sent.set_code(ov::EC_BAD_CONFIG);
    sent.set_what("text");
    write_peer(frame(sent.SerializeAsString()));
    run_until([&] { return !link_->messages.empty(); });
    ov::Error received;
    ASSERT_TRUE(received.ParseFromString(link_->messages[0]));
    EXPECT_EQ(received.code(), ov::EC_BAD_CONFIG);
    EXPECT_EQ(received.what(), "text");
}

TEST_F(ipc_link_test, peer_closing_reports_end_of_file) {
    link_->read_header();
    // Ten bytes are announced and three sent: the incomplete frame is dropped and only the end of
    // the stream is reported.
    write_peer(header(10) + "abc");
    peer_.close();
    run_until([&] { return !link_->errors.empty(); });
    EXPECT_EQ(link_->errors[0], boost::asio::error::eof);
    EXPECT_TRUE(link_->messages.empty());
}

TEST_F(ipc_link_test, closing_inside_message_received_ends_reads_without_error) {
    link_->close_on_message = true;
    link_->read_header();
    // The second frame may already be in the link's buffer when the first delivery closes the
    // socket; it must not be delivered all the same.
    write_peer(frame("one") + frame("two"));
    run_until([&] { return !link_->messages.empty(); });
    run_ready();
    EXPECT_THAT(link_->messages, ::testing::ElementsAre("one"));
    EXPECT_TRUE(link_->errors.empty());
    EXPECT_FALSE(link_->is_open());
}

TEST_F(ipc_link_test, cancelled_read_after_close_is_not_reported) {
    link_->read_header();
    run_ready();
    // The outstanding read holds the link.
    EXPECT_GT(link_.use_count(), 1);
    link_->socket().close();
    // The count returns to 1 once the cancelled operation has run its handler and released the
    // link.
    run_until([&] { return link_.use_count() == 1; });
    EXPECT_TRUE(link_->errors.empty());
    EXPECT_TRUE(link_->messages.empty());
}

TEST_F(ipc_link_test, only_cancellation_is_dropped) {
    // On Linux this is ECANCELED, 125, in the system category. The next check shows that the
    // filter looks at the category as well.
    link_->handle_error(boost::asio::error::operation_aborted);
    EXPECT_TRUE(link_->errors.empty());
    // Same value, other category: a real error.
    link_->handle_error(ov::EC_UNEXPECTED_ERROR);
    link_->handle_error(boost::asio::error::connection_reset);
    ASSERT_EQ(link_->errors.size(), 2u);
    EXPECT_EQ(link_->errors[0], ov::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(link_->errors[1], boost::asio::error::connection_reset);
}

TEST_F(ipc_link_test, idle_send_runs_hooks_in_order) {
    ov::Error message;
    message.set_code(ov::EC_OK);
    link_->async_send_message(message);
    // Four bytes of header and two of body, the tag and the one-byte value of the code field.
    EXPECT_EQ(read_peer(6), frame(message.SerializeAsString()));
    // The peer can have all the bytes before the link has handled the completion, so the hooks are
    // waited for separately.
    run_until([&] { return link_->events.size() == 3; });
    EXPECT_THAT(link_->events,
                ::testing::ElementsAre("send_started", "send_completed", "send_queue_empty"));
}

// Four messages give two pairs of hooks: the first message goes out alone, and the other three are
// collected while it is being written and leave together. The queue counts as empty only after the
// second write, not between the two.
TEST_F(ipc_link_test, sends_during_write_leave_as_one_later_write_in_call_order) {
    ov::Error messages[4];
    std::string expected;
    for (int i = 0; i < 4; ++i) {
        messages[i].set_code(ov::EC_UNEXPECTED_ERROR);
        messages[i].set_what("message " + std::to_string(i));
        expected += frame(messages[i].SerializeAsString());
    }
    link_->async_send_message(messages[0]);
    // The first write is in flight until the loop runs its completion.
    link_->async_send_message(messages[1]);
    link_->async_send_message(messages[2]);
    link_->async_send_message(messages[3]);
    EXPECT_EQ(read_peer(expected.size()), expected);
    run_until([&] { return link_->events.size() == 5; });
    EXPECT_THAT(link_->events,
                ::testing::ElementsAre("send_started", "send_completed", "send_started",
                                       "send_completed", "send_queue_empty"));
}

TEST_F(ipc_link_test, empty_message_is_sent_as_zero_length_frame) {
    // A message without set fields serializes to nothing, so only the header goes out. Sending
    // does not insist on the required field.
    link_->async_send_message(ov::Error());
    EXPECT_EQ(read_peer(4), header(0));
}

TEST_F(ipc_link_test, size_limit_of_sent_messages) {
    // The limit of 0x4000000 bytes is for the body alone; the header comes on top of it, which is
    // why 4 + 0x4000000 bytes are read below.
    const ov::Error largest = message_of_size(0x4000000);
    const ov::Error too_large = message_of_size(0x4000001);

    try {
        link_->async_send_message(too_large);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_STREQ(e.what(), "async_send_message: Invalid IPC message size [ov.Error:7]");
        EXPECT_EQ(e.code(), ov::EC_BAD_MESSAGE_SIZE);
    }
    // The refusal comes before the hooks, so a refused message leaves no half-started send behind.
    EXPECT_TRUE(link_->events.empty());

    link_->async_send_message(largest);
    const std::string received = read_peer(4 + 0x4000000);
    EXPECT_EQ(received.substr(0, 4), header(0x4000000));
    ov::Error parsed;
    ASSERT_TRUE(parsed.ParseFromArray(received.data() + 4, 0x4000000));
    // Comparing lengths avoids printing 64 MiB of text when the check fails.
    EXPECT_EQ(parsed.what().size(), largest.what().size());
}

TEST_F(ipc_link_test, size_beyond_thirty_two_bits_is_refused_not_truncated) {
    // Truncated to 32 bits this size would be 16 and pass the limit.
    EXPECT_THROW(link_->async_send_message(huge_message_t()), boost::system::system_error);
    EXPECT_TRUE(link_->events.empty());
    // Nothing was queued: the next frame is the first the peer sees.
    ov::Error message;
    // If the refused message had left a header or other bytes behind, these six bytes would not
    // match.
    message.set_code(ov::EC_OK);
    link_->async_send_message(message);
    EXPECT_EQ(read_peer(6), frame(message.SerializeAsString()));
}

// A header may announce 64 MiB that never come: memory follows what arrives.
TEST_F(ipc_link_test, read_buffer_follows_arriving_bytes_and_shrinks_after_the_frame) {
    const std::uint32_t length = 8 << 20;
    const std::string body(length, 'b');
    const std::string bytes = header(length) + body;
    link_->read_header();
    std::size_t sent = 0;
    // Sends the next part of the frame and returns when it is written and the link has had time to
    // take it. The count is advanced before the loop runs; the buffer was fixed before that, so
    // the right bytes go out.
    auto send = [&](std::size_t size) {
        bool done = false;
        boost::asio::async_write(
            peer_, boost::asio::buffer(bytes.data() + sent, size),
            [&done](const boost::system::error_code&, std::size_t) { done = true; });
        sent += size;
        run_until([&] { return done; });
        run_ready();
    };
    // 8 MiB are announced but only 1004 bytes have come, so the buffer may hold 64 KiB at most.
    send(4 + 1000);
    EXPECT_LE(link_->input_capacity(), 64u << 10);
    send(2 << 20);
    // By now 2098156 bytes have arrived. The buffer must hold all of them but may not exceed twice
    // that amount, still well below the announced size.
    EXPECT_GE(link_->input_capacity(), sent);
    EXPECT_LE(link_->input_capacity(), 2 * sent);
    send(bytes.size() - sent);
    run_until([&] { return link_->messages.size() == 1; });
    EXPECT_TRUE(link_->messages[0] == body);
    // Once the frame is delivered, the large buffer is not kept for the next one.
    EXPECT_LE(link_->input_capacity(), cf_ipc_link_t::input_base_size);
}

// An idle connection costs no read buffer: the link waits for bytes without one, takes one
// when they come (also when they came before it began to wait), and lets it go once it holds
// nothing again. Only a frame still arriving is held, and counted in the budget.
TEST_F(ipc_link_test, idle_link_holds_no_read_buffer) {
    struct idle_case_t {
        const char* name;
        bool bytes_before_reading;
    };
    const idle_case_t cases[] = {{"bytes after an idle wait", false},
                                 {"bytes before the first read", true}};
    for (const idle_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again in each round, because SetUp makes a new link that knows nothing of the
        // budget.
        link_->set_input_budget(&budget_);
        const std::string first = frame("first");
        if (c.bytes_before_reading)
            write_peer(first);
        link_->read_header();
        if (!c.bytes_before_reading) {
            run_ready();
            EXPECT_EQ(link_->input_capacity(), 0u);
            EXPECT_EQ(budget_.members(), 0u);
            // The wait holds the link.
            EXPECT_GT(link_.use_count(), 1);
            write_peer(first);
        }
        run_until([&] { return link_->messages.size() == 1; });
        run_ready();
        EXPECT_EQ(link_->input_capacity(), 0u);
        EXPECT_EQ(budget_.members(), 0u);

        // Half a frame is held until the rest comes.
        const std::string second = frame("second");
        // Six bytes are the whole header and "se", so the link knows the length but cannot deliver
        // yet.
        write_peer(second.substr(0, 6));
        // The counter covers everything received since the link began, here 9 bytes of the first
        // frame plus these 6.
        run_until([&] { return link_->input_received() == first.size() + 6; });
        run_ready();
        EXPECT_GE(link_->input_capacity(), cf_ipc_link_t::input_base_size);
        // The budget counts the memory of the buffer, not the bytes in it, so 6 bytes cost at
        // least the base size.
        EXPECT_EQ(budget_.total(), link_->input_capacity());
        write_peer(second.substr(6));
        run_until([&] { return link_->messages.size() == 2; });
        run_ready();
        EXPECT_THAT(link_->messages, ::testing::ElementsAre("first", "second"));
        EXPECT_EQ(link_->input_capacity(), 0u);
        EXPECT_EQ(budget_.total(), 0u);
        EXPECT_TRUE(link_->errors.empty());
        // The test's own reference goes first; closing the peer then ends the idle wait, which
        // holds the last one.
        link_.reset();
        peer_.close();
        run_ready();
        peer_ = cf_local_socket_t(io_);
        SetUp();
    }
}

// The peer's hang-up reaches a link that waits without a buffer as the end of the stream, once,
// and nothing then holds the link.
TEST_F(ipc_link_test, hang_up_of_an_idle_peer_ends_the_link) {
    link_->read_header();
    write_peer(frame("one"));
    run_until([&] { return link_->messages.size() == 1; });
    run_ready();
    // Makes sure that the link is in its wait without a buffer, the state this test is about.
    ASSERT_EQ(link_->input_capacity(), 0u);
    peer_.close();
    run_until([&] { return !link_->errors.empty(); });
    run_ready();
    // The list must match exactly, so a second report of the same hang-up would fail here.
    EXPECT_THAT(link_->errors, ::testing::ElementsAre(boost::asio::error::eof));
    EXPECT_EQ(link_->input_capacity(), 0u);
    EXPECT_EQ(link_.use_count(), 1);
}

TEST_F(ipc_link_test, held_link_delivers_no_further_frame_until_resumed) {
    // Set before reading starts, because all three frames arrive together and the link must stop
    // right after the first.
    link_->hold = true;
    link_->read_header();
    write_peer(frame("one") + frame("two") + frame("three"));
    run_until([&] { return link_->messages.size() == 1; });
    run_ready();
    EXPECT_THAT(link_->messages, ::testing::ElementsAre("one"));
    EXPECT_TRUE(link_->reading_held());
    // Nothing but the link's own wait holds it while reading is held.
    EXPECT_GT(link_.use_count(), 1);

    // The hold is still on, so this lets exactly one more frame through and then reading is held
    // again.
    link_->resume_reading();
    run_until([&] { return link_->messages.size() == 2; });
    run_ready();
    EXPECT_EQ(link_->messages.size(), 2u) << "one frame per resume while the hold lasts";

    link_->hold = false;
    link_->resume_reading();
    run_until([&] { return link_->messages.size() == 3; });
    // A frame written after the hold shows that normal reading goes on, beyond the frames that had
    // arrived before.
    write_peer(frame("four"));
    run_until([&] { return link_->messages.size() == 4; });
    EXPECT_THAT(link_->messages, ::testing::ElementsAre("one", "two", "three", "four"));
    EXPECT_TRUE(link_->errors.empty());
}

// A kept message comes again on resuming, before anything after it; meanwhile the link reads
// nothing, whatever arrives.
TEST_F(ipc_link_test, kept_message_comes_again_first_and_nothing_is_read_meanwhile) {
    // The second frame is the one to keep, so the test sees a normal delivery before it and
    // waiting data behind it.
    link_->keep = "wait";
    link_->read_header();
    write_peer(frame("one") + frame("wait") + frame("three"));
    run_until([&] { return link_->messages.size() == 2; });
    write_peer(frame("four"));
    run_ready();
    EXPECT_THAT(link_->messages, ::testing::ElementsAre("one", "wait"));
    EXPECT_TRUE(link_->reading_held());

    // The message is still unwanted, so it is delivered, kept once more and holds reading again:
    // two entries of "wait", and "three" still waits.
    link_->resume_reading();
    run_until([&] { return link_->messages.size() == 3; });
    run_ready();
    EXPECT_THAT(link_->messages, ::testing::ElementsAre("one", "wait", "wait"));
    // Now the message is accepted on its third delivery, and the frames behind it follow in their
    // order, which makes six entries in all.
    link_->keep.clear();
    link_->resume_reading();
    run_until([&] { return link_->messages.size() == 6; });
    EXPECT_THAT(link_->messages,
                ::testing::ElementsAre("one", "wait", "wait", "wait", "three", "four"));
    EXPECT_FALSE(link_->reading_held());
    EXPECT_TRUE(link_->errors.empty());
}

// A peer blocked in writing a large frame must be able to finish it, or it would never read
// what it is sent; beyond that frame a held link reads nothing.
TEST_F(ipc_link_test, held_link_receives_one_more_frame_and_no_more) {
    link_->hold = true;
    link_->read_header();
    write_peer(frame("one"));
    run_until([&] { return link_->messages.size() == 1; });
    const std::string large(2 << 20, 'l');
    // Must be larger than what the sockets can buffer, so that its write cannot finish unless the
    // link reads it.
    const std::string next = frame(std::string(4 << 20, 'n'));
    bool large_written = false, next_written = false;
    const std::string large_frame = frame(large);
    boost::asio::async_write(
        peer_, boost::asio::buffer(large_frame),
        [&](const boost::system::error_code&, std::size_t) {
            large_written = true;
            // Started only from the first handler, so the two frames cannot mix on the stream and
            // the second begins when the first is fully handed over.
            boost::asio::async_write(
                peer_, boost::asio::buffer(next),
                [&](const boost::system::error_code&, std::size_t) { next_written = true; });
        });
    run_until([&] { return large_written; });
    io_.restart();
    // There is no event to wait for when nothing should happen, so the link gets 300 ms in which
    // it could go wrong.
    io_.run_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(next_written) << "a held link went on reading";
    // The large frame has been taken from the socket but waits in the link, since receiving it and
    // delivering it are separate steps.
    EXPECT_EQ(link_->messages.size(), 1u);

    link_->hold = false;
    link_->resume_reading();
    run_until([&] { return link_->messages.size() == 3; });
    EXPECT_TRUE(link_->messages[1] == large);
    EXPECT_EQ(link_->messages[2].size(), 4u << 20);
}

TEST_F(ipc_link_test, hang_up_of_the_peer_is_reported_once_while_held) {
    struct hangup_case_t {
        const char* name;
        bool closed_before_reading;
    };
    // In the second case the hang-up is there before the link looks at the socket, so it has to be
    // noticed without a later change of state.
    const hangup_case_t cases[] = {{"while held", false}, {"before the first read", true}};
    for (const hangup_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        link_->hold = true;
        write_peer(frame("one") + frame("two"));
        if (c.closed_before_reading)
            peer_.close();
        link_->read_header();
        run_until([&] { return link_->messages.size() == 1; });
        if (!c.closed_before_reading)
            peer_.close();
        run_until([&] { return link_->hangups == 1; });
        io_.restart();
        // The return value is the number of handlers run. A closed peer keeps the socket ready, so
        // a wait that is started again each time would run far more than a few in 200 ms.
        EXPECT_LT(io_.run_for(std::chrono::milliseconds(200)), 5u) << "the wait must not spin";
        EXPECT_EQ(link_->hangups, 1);
        // What arrived before the hang-up is still delivered, then the end of the stream.
        link_->hold = false;
        // Frame "two" comes before the end of the stream, so noticing the hang-up early must not
        // cost data that had already arrived.
        link_->resume_reading();
        run_until([&] { return !link_->errors.empty(); });
        EXPECT_THAT(link_->messages, ::testing::ElementsAre("one", "two"));
        EXPECT_EQ(link_->errors[0], boost::asio::error::eof);
        link_.reset();
        run_ready();
        // The old peer is closed already; a new socket object gives SetUp an unopened one to
        // connect.
        peer_ = cf_local_socket_t(io_);
        SetUp();
    }
}

TEST_F(ipc_link_test, shared_frames_go_out_in_call_order_between_own_messages) {
    ov::Error own[2];
    for (int i = 0; i < 2; ++i) {
        own[i].set_code(ov::EC_OK);
        own[i].set_what("own " + std::to_string(i));
    }
    ov::Error common;
    common.set_code(ov::EC_BAD_CONFIG);
    common.set_what("shared");
    // The message is serialized once, header included, and both links send the same bytes through
    // shared ownership.
    const auto shared = cf_shared_frame_t::make(common);
    ASSERT_EQ(std::string(shared->data(), shared->size()), frame(common.SerializeAsString()));

    cf_local_socket_t other_socket(io_), other_peer(io_);
    boost::asio::local::connect_pair(other_socket, other_peer);
    auto other = std::make_shared<test_link_t>(std::move(other_socket));

    // Alternating the two kinds checks that shared frames keep their place between messages copied
    // into the link's own output. Using the same frame twice on one link must work as well.
    link_->async_send_message(own[0]);
    link_->async_send_frame(shared);
    link_->async_send_message(own[1]);
    link_->async_send_frame(shared);
    other->async_send_frame(shared);
    const std::string expected =
        frame(own[0].SerializeAsString()) + frame(common.SerializeAsString()) +
        frame(own[1].SerializeAsString()) + frame(common.SerializeAsString());
    EXPECT_EQ(read_peer(expected.size()), expected);
    std::string other_bytes(shared->size(), '\0');
    boost::asio::read(other_peer, boost::asio::buffer(other_bytes));
    EXPECT_EQ(other_bytes, frame(common.SerializeAsString()));
    run_until([&] { return link_->output_size() == 0 && other->output_size() == 0; });
    // Only the local pointer is left, so neither queue still refers to the frame after writing it.
    EXPECT_EQ(shared.use_count(), 1) << "written frames are let go";
}

TEST_F(ipc_link_test, output_counts_queued_in_flight_and_written_bytes) {
    const ov::Error large = message_of_size(4 << 20);
    const std::uint64_t frame = 4 + (4 << 20);
    // The first message goes into flight at once and the second is queued behind it, which is why
    // the pending part is exactly one frame of 4194308 bytes.
    link_->async_send_message(large);
    link_->async_send_message(large);
    run_ready();
    // The peer reads nothing: the socket took a part of the first frame at most.
    EXPECT_EQ(link_->pending_output(), frame);
    EXPECT_GT(link_->in_flight_output(), 0u);
    EXPECT_EQ(link_->output_size(), link_->pending_output() + link_->in_flight_output());
    // Written, in flight and pending bytes always add up to what was handed over, here two frames
    // or 8388616 bytes. The test checks this again after part of it has been read.
    EXPECT_EQ(link_->output_written() + link_->output_size(), 2 * frame);

    read_peer(1 << 20);
    run_until([&] { return link_->output_written() >= (1 << 20); });
    EXPECT_EQ(link_->output_written() + link_->output_size(), 2 * frame);
    // Takes the rest, 8388616 - 1048576 = 7340040 bytes, so that both writes can complete.
    read_peer(2 * frame - (1 << 20));
    run_until([&] { return link_->output_size() == 0; });
    EXPECT_EQ(link_->output_written(), 2 * frame);

    // A buffer small enough to be kept for the next output goes once the link is idle.
    link_->async_send_message(message_of_size(256 << 10));
    read_peer(4 + (256 << 10));
    run_until([&] { return link_->output_size() == 0; });
    EXPECT_EQ(link_->output_capacity(), 0u);
}

TEST_F(ipc_link_test, input_budget_takes_the_link_holding_the_most) {
    cf_input_budget_t& budget = budget_;
    cf_local_socket_t other_socket(io_), other_peer(io_);
    boost::asio::local::connect_pair(other_socket, other_peer);
    auto other = std::make_shared<test_link_t>(std::move(other_socket));
    link_->set_input_budget(&budget);
    other->set_input_budget(&budget);
    link_->read_header();
    other->read_header();

    const std::string body(1 << 20, 'k');
    const std::string first = header(static_cast<std::uint32_t>(body.size())) + body;
    const std::size_t first_part = 512 << 10;
    bool sent = false;
    boost::asio::async_write(
        peer_, boost::asio::buffer(first.data(), first_part),
        [&sent](const boost::system::error_code&, std::size_t) { sent = true; });
    // Waits until the first link's half frame is counted, so that the budget has to choose between
    // two holders later.
    run_until([&] { return sent && budget.total() >= first_part; });
    // The other link receives more than the budget leaves.
    const std::string flood = header(8 << 20) + std::string(3 << 20, 'f');
    boost::asio::async_write(other_peer, boost::asio::buffer(flood),
                             [](const boost::system::error_code&, std::size_t) {});
    run_until([&] { return !other->limit_reports.empty(); });
    EXPECT_FALSE(other->is_open());
    // The buffer is freed along with closing the socket; otherwise the total could not fall below
    // the limit again.
    EXPECT_EQ(other->input_capacity(), 0u);
    EXPECT_LE(budget.total(), budget.limit());

    // The link that was spared must be able to finish its frame, without losing bytes received
    // before the other was closed.
    boost::asio::async_write(
        peer_, boost::asio::buffer(first.data() + first_part, first.size() - first_part),
        [](const boost::system::error_code&, std::size_t) {});
    run_until([&] { return link_->messages.size() == 1; });
    EXPECT_TRUE(link_->messages[0] == body);
    EXPECT_TRUE(link_->limit_reports.empty());
    EXPECT_TRUE(link_->is_open());
    // Nothing of the closed link is left in the total.
    EXPECT_EQ(budget.total(), link_->input_capacity());
    // Ends the write of the flood, whose peer is gone, and lets its handler run while the buffer
    // still exists.
    other_peer.close();
    run_ready();
}

// Members 0 and 1 belong to one user, 2 and 3 to another: over the cap the user holding the
// most loses its largest member, even when another user's member is larger.
TEST(ipc_link_input_budget_test, over_the_cap_the_group_holding_the_most_loses_its_largest) {
    struct member_t : cf_input_budget_t::member_t {
        std::vector<std::uint64_t> reports;
        // Called on the member chosen to give way, which need not be the one whose growth went
        // over the cap.
        void input_budget_exceeded(std::uint64_t held, std::uint64_t) override {
            reports.push_back(held);
        }
    };
    struct step_t {
        int member;
        std::uint64_t bytes;
        int expected_victim;  // -1: none
        std::uint64_t total_after;
    };
    // Indexed by member number: the first two belong to group 7, the others to group 9.
    const cf_input_budget_t::group_t group_of[] = {7, 7, 9, 9};
    // A step sets what a member holds and does not add to it. In the last one member 0 goes from
    // 45 to 100, so the total is 70 - 45 + 100 = 125. That is over the cap, group 7 holds 100 of
    // it, and dropping member 0 leaves 25.
    const step_t steps[] = {
        {0, 45, -1, 45}, {2, 30, -1, 75}, {3, 25, -1, 100},  // at the cap is fine
        {1, 5, 2, 75},    // 9 holds 55 of 105: its largest goes, not member 0, nor the caller
        {1, 0, -1, 70},   // 0 bytes: no longer counted
        {0, 100, 0, 25},  // the caller itself may go
    };
    cf_input_budget_t budget(100);
    member_t members[4];
    for (const step_t& step : steps) {
        SCOPED_TRACE(::testing::Message() << "member " << step.member << " -> " << step.bytes);
        // Counts are noted before the step, so the check below sees exactly who was told in this
        // step: the victim once and the others not at all.
        std::size_t reports_before[4];
        for (int i = 0; i < 4; ++i)
            reports_before[i] = members[i].reports.size();
        budget.set_held(members[step.member], step.bytes, group_of[step.member]);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(members[i].reports.size(), reports_before[i] + (i == step.expected_victim));
        EXPECT_EQ(budget.total(), step.total_after);
        EXPECT_EQ(budget.total_of(7) + budget.total_of(9), budget.total());
    }
    // Member 3 is the only one left: 2 and 0 were dropped by the budget, and 1 left it by setting
    // 0 bytes.
    EXPECT_EQ(budget.members_of(9), 1u);
    EXPECT_EQ(budget.members_of(7), 0u);
    budget.remove(members[3]);
    EXPECT_EQ(budget.total(), 0u);
    EXPECT_EQ(budget.members(), 0u);
}

TEST(ipc_link_output_queue_test, partial_writes_walk_own_and_shared_bytes_in_order) {
    ov::Error common;
    common.set_code(ov::EC_OK);
    common.set_what("shared frame");
    const auto shared = cf_shared_frame_t::make(common);
    cf_output_queue_t queue;
    // append(n) makes room for n bytes at the end of the queue and returns where to write them.
    // They must be filled in before the queue is read.
    std::memcpy(queue.append(3), "abc", 3);
    std::memcpy(queue.append(2), "de", 2);
    queue.append(shared);
    std::memcpy(queue.append(1), "f", 1);
    const std::string expected =
        "abcde" + std::string(shared->data(), shared->size()) + std::string("f");
    ASSERT_EQ(queue.size(), expected.size());

    // What is not yet written of the queue's own bytes, given what is written.
    const auto own_left = [&](std::size_t written) {
        const std::size_t shared_end = 5 + shared->size();
        // The queue owns "abcde" before the shared frame and "f" after it. With 2 bytes written 3
        // + 1 = 4 are left; with 6 written only the "f" is.
        return (written < 5 ? 5 - written : 0) + (written < shared_end + 1 ? 1 : 0);
    };
    EXPECT_EQ(queue.own_size(), 6u);
    std::string written;
    // The steps stop at awkward places: after 2 bytes inside "abcde", after 6 one byte into the
    // shared frame, after 13 still inside it. The last step is cut to what remains.
    for (std::uint64_t step : {2u, 4u, 7u, 100u}) {
        // Eight entries are enough for the few pieces here, so the joined buffers must equal
        // everything not yet written.
        boost::asio::const_buffer buffers[8];
        const std::size_t count = queue.front_buffers(buffers, 8);
        std::string front;
        for (std::size_t i = 0; i < count; ++i)
            front.append(static_cast<const char*>(buffers[i].data()), buffers[i].size());
        ASSERT_EQ(front, expected.substr(written.size()));
        const std::uint64_t n = std::min<std::uint64_t>(step, queue.size());
        written += front.substr(0, n);
        queue.consume(n);
        EXPECT_EQ(queue.own_size(), own_left(written.size()));
    }
    EXPECT_EQ(written, expected);
    EXPECT_TRUE(queue.empty());
    // Consuming the last byte of the shared frame releases the queue's reference to it.
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(ipc_link_byte_buffer_test, grows_by_half_and_keeps_contents_unless_discarded) {
    cf_byte_buffer_t buffer;
    EXPECT_EQ(buffer.data(), nullptr);
    buffer.resize(4, false);
    std::memcpy(buffer.data(), "abcd", 4);
    // Growing from 4 by half gives 6, which is enough for 5. Without discarding, the old bytes
    // move along to the new block.
    buffer.resize(5, false);
    EXPECT_EQ(buffer.capacity(), 6u);
    EXPECT_EQ(std::string(buffer.data(), 4), "abcd");
    // A smaller size keeps the block, but only two bytes still count as contents, so only "ab" has
    // to survive the next growth.
    buffer.resize(2, false);
    EXPECT_EQ(buffer.capacity(), 6u);
    // Half more than 6 would be 9, too little, so the capacity becomes the requested 100.
    buffer.resize(100, false);
    EXPECT_EQ(buffer.capacity(), 100u);
    EXPECT_EQ(std::string(buffer.data(), 2), "ab");
    const char* const data = buffer.data();
    // Emptying the buffer keeps its memory, and growing back within the capacity reuses it: the
    // address stays the same.
    buffer.resize(0, true);
    buffer.resize(100, true);
    EXPECT_EQ(buffer.data(), data);

    cf_byte_buffer_t other;
    // Swapping exchanges the blocks themselves, so the address moves to the other buffer and this
    // one is left with the empty state.
    other.swap(buffer);
    EXPECT_EQ(other.data(), data);
    EXPECT_EQ(other.size(), 100u);
    EXPECT_EQ(buffer.capacity(), 0u);
}

}  // namespace
