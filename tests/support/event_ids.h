#pragma once

// Event ids as the store hands them over (a repeated protobuf field), built from a list, written
// as text for a journal, and taken out of events.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "event.pb.h"

namespace test {

using event_ids_t = google::protobuf::RepeatedField<std::uint64_t>;
using event_list_t = google::protobuf::RepeatedPtrField<ty::Event>;

inline event_ids_t make_ids(std::initializer_list<std::uint64_t> values) {
    event_ids_t ids;
    for (std::uint64_t value : values)
        ids.Add(value);
    return ids;
}

inline event_ids_t make_ids(const std::vector<std::uint64_t>& values) {
    event_ids_t ids;
    for (std::uint64_t value : values)
        ids.Add(value);
    return ids;
}

inline std::vector<std::uint64_t> id_list(const event_ids_t& ids) {
    return {ids.begin(), ids.end()};
}

// The ids of the events, in their order.
inline std::vector<std::uint64_t> id_list(const event_list_t& events) {
    std::vector<std::uint64_t> ids;
    for (const ty::Event& event : events)
        ids.push_back(event.event_id());
    return ids;
}

// "1,2,3"; "" for none.
inline std::string ids_text(const std::vector<std::uint64_t>& ids) {
    std::string text;
    for (std::uint64_t id : ids)
        text += (text.empty() ? "" : ",") + std::to_string(id);
    return text;
}

inline std::string ids_text(const event_ids_t& ids) {
    return ids_text(id_list(ids));
}

inline std::string ids_text(const event_list_t& events) {
    return ids_text(id_list(events));
}

}  // namespace test
