#pragma once

#include <functional>

#include <boost/function.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/optional_last_value.hpp>
#include <boost/signals2/signal.hpp>

namespace ty {

namespace detail {

template <typename Signature>
struct extended_slot_function;

template <typename R, typename... Args>
struct extended_slot_function<R(Args...)> {
    using type = boost::function<R(const boost::signals2::connection&, Args...)>;
};

}  // namespace detail

// The program's signal type. It has no internal mutex: every instance is
// used only on the event-loop thread. Slots run in connection order; an
// exception thrown by a slot leaves the emission at once and reaches the
// emitter's caller.
template <typename Signature>
class signal_t
    : public boost::signals2::signal<Signature, boost::signals2::optional_last_value<void>, int,
                                     std::less<int>, boost::function<Signature>,
                                     typename detail::extended_slot_function<Signature>::type,
                                     boost::signals2::dummy_mutex> {};

}  // namespace ty
