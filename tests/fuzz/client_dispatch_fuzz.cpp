// The frame reader with client-request dispatch: arbitrary bytes on a client connection of a
// daemon core with a real store in a temporary folder that holds a few events. Replies and
// notifications are read and dropped.
//
// Invariants: nothing leaves the event loop; no request makes the store give up its file.

#include <cstdint>
#include <memory>

#include "daemon/client_tie.h"
#include "daemon/inventory.h"
#include "event.pb.h"
#include "framework/error.h"
#include "fuzz_support.h"
#include "store/event_store.h"
#include "support/mail_events.h"

namespace {

// Stored events for the requests to find: varied statuses, senders, viruses and spam scores.
ty::MailEvent sample_event(std::uint64_t n) {
    ty::MailEvent event = test::numbered_mail_event(n);
    event.set_milter_status(ty::MailEvent::MilterStatus(1 + n % 4));
    if (n % 2)
        event.set_incident_text("infected");
    return event;
}

struct world_t {
    // Declared first, so that it goes last, after the store.
    test::memory_dir_t dir;
    std::unique_ptr<ty::inventory_t> inventory;
    int inserted = 0;

    world_t() {
        fuzz::silence_log();
        inventory = std::make_unique<ty::inventory_t>();
        inventory->replace_event_store(std::make_unique<ty::store::event_store_t>(
            inventory->io_context(), dir.path().string()));
        store().database_error.connect([](const std::exception_ptr& e) {
            fuzz::fail("the store reported a database error: " + cf_exception_ptr_text(e));
        });
        refill();
    }
    boost::asio::io_context& io() { return inventory->io_context(); }
    ty::store::event_store_t& store() { return *inventory->event_store(); }

    // Requests may remove events; a few are put back so that loads and reports find rows.
    void refill() {
        int left = 8;
        for (std::uint64_t n = 0; n < 8; ++n)
            store().insert_event(sample_event(n), [&left](const std::exception_ptr&) { --left; });
        while (left > 0) {
            if (io().stopped())
                io().restart();
            io().run_one_for(std::chrono::milliseconds(5));
        }
    }
};

world_t& world() {
    static world_t w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    world_t& w = world();
    static unsigned runs = 0;
    if (++runs % 256 == 0)
        w.refill();
    std::weak_ptr<ty::client_tie_t> tie;
    {
        fuzz::socket_pair_t pair;
        tie = ty::client_tie_t::create(*w.inventory, pair.adopt(w.io()));
        fuzz::pump(
            w.io(), pair, data, size, [&] { return tie.expired(); },
            [](std::exception_ptr e) {
                fuzz::fail("exception out of the event loop: " + cf_exception_ptr_text(e));
            });
    }
    return 0;
}
