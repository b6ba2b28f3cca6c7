// The KeelD control channel as the daemon reads it: arbitrary bytes on the channel (framing
// included), the configuration revisions and termination records they carry, and what the
// daemon does with a configuration that does not touch the machine: the log level, the run-as
// user's lookup, the store's size limit. Termination records go into a real store.
//
// Invariants: every failure of the channel leaves the event loop as the channel's own status,
// nothing else does; the store never reports its file as broken.

#include <cstdint>
#include <memory>

#include "daemon/keeld.h"
#include "error.pb.h"
#include "framework/error.h"
#include "framework/log.h"
#include "framework/user.h"
#include "fuzz_support.h"
#include "store/event_store.h"

namespace {

struct world_t {
    // Declared first, so that it goes last, after the store.
    test::memory_dir_t dir;
    boost::asio::io_context io;
    std::unique_ptr<ty::store::event_store_t> store;

    world_t() {
        fuzz::silence_log();
        store = std::make_unique<ty::store::event_store_t>(io, dir.path().string());
        store->database_error.connect([](const std::exception_ptr& e) {
            fuzz::fail("the store reported a database error: " + cf_exception_ptr_text(e));
        });
    }
};

world_t& world() {
    static world_t w;
    return w;
}

void apply(const ov::TallyDConfig& config) {
    cf_log_level_from_config(config.log_level());
    try {
        cf_resolve_user(config.run_as_user());
    } catch (const std::exception&) {
        // An unknown user is a configuration the daemon refuses; the lookup must not crash.
    }
    world().store->set_max_event_store_size(config.max_event_store_size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    world_t& w = world();
    fuzz::socket_pair_t pair;
    const int fd = pair.daemon_fd;
    pair.daemon_fd = -1;
    auto link = ty::keeld_t::create(w.io, fd);
    link->first_config.connect([](const ov::TallyDConfig& config) { apply(config); });
    link->config_changed.connect([](const ov::TallyDConfig& config) { apply(config); });
    link->unexpected_app_termination.connect([&w](const ty::UnexpectedAppTermination& record) {
        w.store->insert_event(record, ty::store::event_store_t::insert_callback_t());
    });

    bool ended = false;
    fuzz::pump(
        w.io, pair, data, size, [&] { return ended; },
        [&](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (ov::ErrorCode code) {
                if (code != ov::EC_MONITOR_IPC_ERROR)
                    fuzz::fail("the channel ended with status " + std::to_string(code));
                ended = true;
            } catch (const std::exception& error) {
                fuzz::fail(std::string("exception out of the event loop: ") +
                           cf_exception_text(error));
            }
        });
    boost::system::error_code ignored;
    link->socket()->close(ignored);
    link.reset();
    // Completions of the closed link and of the store's tasks finish here.
    w.io.restart();
    w.io.poll();
    return 0;
}
