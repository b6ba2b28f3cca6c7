// The PostD intake down to the database: arbitrary bytes on a PostD connection of a daemon core
// with a real store in a temporary folder. Every event the store announces is loaded back by
// its id.
//
// Invariants: nothing leaves the event loop; the store never reports its file as broken (an
// event PostD sends is never a reason to give up the database); every announced event loads.

#include <cstdint>
#include <memory>
#include <vector>

#include "daemon/inventory.h"
#include "daemon/postd_tie.h"
#include "event.pb.h"
#include "framework/error.h"
#include "fuzz_support.h"
#include "store/event_store.h"

namespace {

struct world_t {
    // Declared first, so that it goes last, after the store.
    test::memory_dir_t dir;
    std::unique_ptr<ty::inventory_t> inventory;
    ty::store::event_store_t::ids_t added;

    world_t() {
        fuzz::silence_log();
        inventory = std::make_unique<ty::inventory_t>();
        inventory->replace_event_store(std::make_unique<ty::store::event_store_t>(
            inventory->io_context(), dir.path().string()));
        store().database_error.connect([](const std::exception_ptr& e) {
            fuzz::fail("the store reported a database error: " + cf_exception_ptr_text(e));
        });
        store().events_added.connect([this](const ty::store::event_store_t::events_t& events) {
            for (const auto& event : events)
                added.Add(event.event_id());
        });
    }
    boost::asio::io_context& io() { return inventory->io_context(); }
    ty::store::event_store_t& store() { return *inventory->event_store(); }
};

world_t& world() {
    static world_t w;
    return w;
}

[[noreturn]] void fail_on(std::exception_ptr e) {
    fuzz::fail("exception out of the event loop: " + cf_exception_ptr_text(e));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    world_t& w = world();
    w.added.Clear();
    std::weak_ptr<ty::postd_tie_t> tie;
    {
        fuzz::socket_pair_t pair;
        tie = ty::postd_tie_t::create(*w.inventory, pair.adopt(w.io()));
        // The connection ends after the end of the stream and its last insert.
        fuzz::pump(
            w.io(), pair, data, size, [&] { return tie.expired(); }, fail_on);
    }
    if (w.added.empty())
        return 0;

    bool loaded = false;
    const int expected = w.added.size();
    w.store().load_events(
        w.added, [&](const std::exception_ptr& e, ty::store::event_store_t::events_t events) {
            if (e)
                fuzz::fail("an announced event does not load: " + cf_exception_ptr_text(e));
            if (events.size() != expected)
                fuzz::fail("announced events went missing");
            loaded = true;
        });
    while (!loaded) {
        if (w.io().stopped())
            w.io().restart();
        try {
            w.io().run_one_for(std::chrono::milliseconds(5));
        } catch (...) {
            fail_on(std::current_exception());
        }
    }
    return 0;
}
